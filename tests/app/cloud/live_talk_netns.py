#!/usr/bin/env python3
"""Phones watch the door station live, talk back to it and join a call,
through bellcam itself on the cloud test topology.

Runs inside the cloud namespace of tests/kavo_ipc_sdk/camera_netns_test.sh
(with a phone namespace, coturn and the relay stand-in); bellcam runs on a
board root with a FAT card in the device namespace (bellcam_netns.Station).
Test phones (build/bin/testphone --media) record what they receive;
ffprobe and ffmpeg judge the streams. Everything is judged by what reached
the outputs: bellcam's log, the board's files (run/venc/, run/door.log,
sim/speaker.wav), what cloudsim received and what the phones recorded.
Exit status 1 when any case failed.
"""

import csv
import os
import re
import socket
import struct
import sys
import time
import types

import bellcam_cloud_netns as online  # the sounds and decoders of a station
import bellcam_netns as bn

sdk = bn.sdk
check, wait = bn.check, bn.wait
sys.path.insert(0, os.path.join(bn.SRC, "tests", "kavo_ipc_sdk"))
import transfer_netns as tn  # noqa: E402  (the phones' launcher)
from live_netns import decode_errors, probe  # noqa: E402  (ffprobe and ffmpeg verdicts)


def load_press():
    """scripts/press as a module: its key codes and input-event records."""
    path = os.path.join(bn.SRC, "scripts", "press")
    mod = types.ModuleType("press")
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), mod.__dict__)
    return mod


press = load_press()
HOST_ONLY = {}  # the phones' ICE servers: a silent STUN socket, host candidates only


# ---- what the outputs say ----

def encoders(st):
    """The channels of the encoders the simulated board reports running."""
    try:
        return sorted(os.listdir(st.path("/run/venc")))
    except OSError:
        return []


def call_states(st, mark=0):
    """The call states the door station set, in order."""
    out = []
    for line in st.since(mark):
        m = re.search(r"/common\].*call_state=(-?\d+)", line)
        if m:
            out.append(int(m.group(1)))
    return out


def count(st, text, mark=0):
    return sum(text in l for l in st.since(mark))


def door_log(st):
    return st.read("/run/door.log").splitlines()


def dp_reports(peers, dp):
    return [e for e in peers.received("out/") if '"%d"' % dp in e.get("text", "")]


def packets(media, pt):
    try:
        with open(os.path.join(media, "packets.csv")) as f:
            return sum(1 for r in csv.DictReader(f) if r["pt"] == str(pt))
    except OSError:
        return 0


# How long a phone waits for the packets it counts. A sanitizer build's
# camera and encoders deliver only a few pictures a second; the cases judge
# the packets that arrive, so the waits are generous.
STREAM_WAIT_MS = 120000
STREAM_WAIT_S = STREAM_WAIT_MS // 1000 + 30


def awaited(launched, pt):
    """None while the phone still waits for packets of `pt`, else whether
    they came."""
    try:
        out = open(launched[1]).read()
    except OSError:
        return None
    if '"event":"await","pt":%d,' % pt not in out:
        return None if launched[0].poll() is None else False
    return bool(re.search(r'"event":"await","pt":%d,"packets":\d+,"ok":true' % pt, out))


def wait_awaited(launched, pt, timeout):
    wait(lambda: awaited(launched, pt) is not None, timeout)
    return bool(awaited(launched, pt))


def launch(peers, name, script):
    media = os.path.join(sdk.WORK, "media-" + name)
    os.makedirs(media)
    return tn.launch_phone(peers, script, name, tokens=HOST_ONLY, extra=("--media", media)), media


def go(name):
    return os.path.join(sdk.WORK, "go-" + name)


def press_call(st):
    fifo = press.key_device(st.root)
    fd = os.open(fifo, os.O_WRONLY)
    try:
        os.write(fd, press.event(press.KEYS["call"], 1))
        os.write(fd, press.event(press.KEYS["call"], 0))
    finally:
        os.close(fd)


# ---- speech through the speaker ----

def mulaw_decode(code):
    """G.711 mu-law expansion (ITU-T G.711), written here from the standard."""
    code = ~code & 0xFF
    sign, exp, mant = code & 0x80, (code >> 4) & 7, code & 0x0F
    v = (((mant << 3) + 0x84) << exp) - 0x84
    return -v if sign else v


def mulaw_encode(sample):
    bias, clip = 0x84, 32635
    sign = 0x80 if sample < 0 else 0
    s = min(abs(sample), clip) + bias
    exp = 7
    mask = 0x4000
    while exp > 0 and not s & mask:
        exp -= 1
        mask >>= 1
    mant = (s >> (exp + 3)) & 0x0F
    return ~(sign | (exp << 4) | mant) & 0xFF


def speech(seconds=10, rate=8000):
    """Speech-like sound: a voiced pitch contour with its harmonics and
    syllables of changing loudness, plus breath noise (deterministic)."""
    import math
    import random
    rnd = random.Random(56)
    out, phase = [], 0.0
    for i in range(seconds * rate):
        t = i / rate
        pitch = 140 + 40 * math.sin(2 * math.pi * 0.7 * t) + 25 * math.sin(2 * math.pi * 2.3 * t)
        phase += 2 * math.pi * pitch / rate
        voice = sum(math.sin(k * phase) / k for k in (1, 2, 3, 5))
        syllable = max(0.0, math.sin(2 * math.pi * 3.1 * t)) ** 0.5
        out.append(int(7000 * syllable * voice + 600 * (rnd.random() - 0.5)))
    return [max(-32768, min(32767, v)) for v in out]


def read_wav(path, offset):
    """Mono 8 kHz samples of the speaker WAV from byte `offset` of its data
    on (channel 0; higher rates averaged down)."""
    with open(path, "rb") as f:
        data = f.read()
    at, rate, channels, start = 12, 8000, 1, None
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if cid == b"fmt ":
            channels, rate = struct.unpack("<HI", data[at + 10:at + 16])
        if cid == b"data":
            start = at + 8
            break
        at += 8 + size + (size & 1)
    if start is None:
        return [], 0
    body = data[start + offset:]
    frame = 2 * channels
    body = body[:len(body) // frame * frame]
    mono = struct.unpack("<%dh" % (len(body) // 2), body)[::channels]
    step = max(1, rate // 8000)
    if step > 1:
        mono = [sum(mono[i:i + step]) // step for i in range(0, len(mono) - step + 1, step)]
    return list(mono), len(data) - start


def wav_data_size(path):
    try:
        return read_wav(path, 0)[1]
    except OSError:
        return 0


def ncc(a, b):
    n = min(len(a), len(b))
    if n == 0:
        return 0.0
    a, b = a[:n], b[:n]
    ma, mb = sum(a) / n, sum(b) / n
    num = sum((x - ma) * (y - mb) for x, y in zip(a, b))
    da = sum((x - ma) ** 2 for x in a) ** 0.5
    db = sum((y - mb) ** 2 for y in b) ** 0.5
    return num / (da * db) if da and db else 0.0


def best_alignment(ref, got, max_lag):
    """(lag in samples, normalised cross-correlation) of `ref` inside `got`:
    a search on 10 ms loudness envelopes, then on every fourth sample, then
    sample by sample. What `got` lacks counts as silence, so a cut-short
    playback scores low."""
    got = list(got) + [0] * max(0, len(ref) + max_lag + 200 - len(got))

    def env(x):
        return [sum(abs(v) for v in x[i:i + 80]) for i in range(0, len(x) - 79, 80)]
    er, eg = env(ref), env(got)
    coarse = max(range(0, min(max_lag // 80, max(0, len(eg) - len(er))) + 1),
                 key=lambda k: ncc(er, eg[k:]), default=0) * 80
    quarter = max(range(max(0, coarse - 120), coarse + 121, 4),
                  key=lambda lag: ncc(ref[::4], got[lag:lag + len(ref)][::4]))
    return max(((lag, ncc(ref, got[lag:lag + len(ref)])) for lag in range(max(0, quarter - 6), quarter + 7)),
               key=lambda r: r[1])


# ---- the cases ----

def case_live(peers, st):
    check(encoders(st) == [], "before any viewer the board reports no encoder running (%s)" % encoders(st))
    open(st.path("/sim/light_sensor"), "w").write("1\n")  # dark: the live view lights the IR
    mark = st.mark()
    # Phone A: the sub stream at the start, the main one after command 9
    # with 4; the ability query (answered 7), the live audio on and off.
    a, media_a = launch(peers, "a", "connect 30000\nlogin\nsend 1 6 0 0 0\nexpect 1 0 1\n"
                        "await 96 100 %d\nsend 2 9 0 0 4\nexpect 2 0 3\nawait 95 100 %d\n"
                        "send 4 1 0 5\nexpect 4 5 7\nsend 5 6 0 0 4\nexpect 5 0 1\nsend 6 6 0 0 5\n"
                        "expect 6 0 1\nhold %s\nsend 3 6 0 0 3\nexpect 3 0 1\nclose\n"
                        % (STREAM_WAIT_MS, STREAM_WAIT_MS, go("a")))
    if not check(wait_awaited(a, 96, STREAM_WAIT_S) and wait_awaited(a, 95, STREAM_WAIT_S),
                 "phone A got the sub stream, then the main one"):
        open(go("a"), "w").close()
        tn.finish_phone(a)
        return
    check(bool(encoders(st)), "with a viewer the board reports encoders running (%s)" % encoders(st))
    states = call_states(st, mark)
    check(states[:1] == [1], "a phone's live start sets call state 1 (%s)" % states)
    check(bool(wait(lambda: dp_reports(peers, 231), 20)), "DP 231 reported at cloudsim")
    check(any("ir light on" in l for l in door_log(st)), "dark: the live view switched the IR light on")
    check(bool(st.wait_text("set clarity:1,", mark, 10)), "command 9 with 4: the live clarity 1 is kept")
    check(bool(wait(lambda: '"id":4,"cmd":1,"kind":1,"words":[5,7],"ok":true' in open(a[1]).read(), 10)),
          "the ability query is answered 7")
    check(bool(st.wait_text("phone mic enable:0", mark, 10)) and count(st, "audio start", mark) == 1 and
          count(st, "phone mic enable:1", mark) == 1,
          "live audio start and stop reach the door station, which only logs them")
    b, media_b = launch(peers, "b", "connect 30000\nlogin\nsend 1 6 0 0 0\nexpect 1 0 1\n"
                        "await 96 50 %d\nhold %s\nsend 2 6 0 0 3\nexpect 2 0 1\nclose\n"
                        % (STREAM_WAIT_MS, go("b")))
    check(wait_awaited(b, 96, STREAM_WAIT_S), "phone B watches too")
    check(bool(wait(lambda: len(dp_reports(peers, 231)) >= 2, 20)), "the second viewer's start reports DP 231 again")
    open(go("a"), "w").close()
    rc_a = tn.finish_phone(a)[0]
    check(rc_a == 0, "phone A: every command answered")
    check(bool(st.wait_text("have 1 phone connect indoor.", mark, 20)),
          "phone A stops: \"have 1 phone connect indoor.\" (the count went from 2 to 1)")
    n0 = packets(media_b, 96)
    check(bool(wait(lambda: packets(media_b, 96) >= n0 + 100, STREAM_WAIT_S)) and bool(encoders(st)),
          "capture continues for phone B (%d more packets, encoders %s)" % (packets(media_b, 96) - n0,
                                                                            encoders(st)))
    check(call_states(st, mark)[-1:] == [1], "the call state stays 1 while B watches")
    open(go("b"), "w").close()
    rc_b = tn.finish_phone(b)[0]
    check(rc_b == 0, "phone B: every command answered")
    check(bool(wait(lambda: encoders(st) == [], 20)), "the last viewer stops: encoders destroyed (%s)" %
          encoders(st))
    check(bool(wait(lambda: call_states(st, mark)[-1:] == [0], 10)), "call state 0 (%s)" % call_states(st, mark))
    irs = [l for l in door_log(st) if "ir light" in l]
    check(irs[-1:] and irs[-1].endswith("ir light off"), "IR off (motion off) (%s)" % irs[-2:])
    open(st.path("/sim/light_sensor"), "w").write("0\n")
    h264, h265 = os.path.join(media_a, "video.h264"), os.path.join(media_a, "video.h265")
    check(probe(h264).startswith("h264,"), "clarity 2: the phone decodes the sub stream, H.264 (%s)" % probe(h264))
    check(probe(h265) == "hevc,1280,720", "clarity 4: the main stream, H.265 1280x720 (%s)" % probe(h265))
    for name, path in (("sub", h264), ("main", h265), ("B's sub", os.path.join(media_b, "video.h264"))):
        errs = decode_errors(path)
        check(errs == "", "%s: ffmpeg -v error decodes it without a word (%s)" % (name, errs[:300]))


def case_talk(peers, st):
    src = speech()
    ulaw = bytes(mulaw_encode(v) for v in src)
    path = os.path.join(sdk.WORK, "speech.ulaw")
    with open(path, "wb") as f:
        f.write(ulaw)
    ref = [mulaw_decode(c) for c in ulaw]  # the source after a G.711 round trip
    mark = st.mark()
    doors = len(door_log(st))
    c, media_c = launch(peers, "talk", "connect 30000\nlogin\nsend 1 8 0 0 0\nexpect 1 0 1\nexpect 1 0 3\n"
                        "hold %s\ntalk %s 1\nwait 1000\nsend 2 8 0 0 1\nexpect 2 0 1\nclose\n" % (go("talk"), path))
    if not check(bool(wait(lambda: any("door power on" in l for l in door_log(st)[doors:]), 60)),
                 "speaker start: door power mode 3, the speaker path on (door log)"):
        open(go("talk"), "w").close()
        tn.finish_phone(c)
        return
    check(bool(st.wait_text("volome=26", mark, 10)), "speaker start: microphone volume 26")
    speaker = st.path("/sim/speaker.wav")
    before, read_at = wav_data_size(speaker), time.time()
    open(go("talk"), "w").close()
    rc = tn.finish_phone(c)[0]
    check(rc == 0, "talk-back phone: speaker start and stop answered")
    check(bool(st.wait_text("astream_ctx->cnt 0", mark, 20)), "speaker stop closes the talk-audio player")
    got, _ = read_wav(speaker, before)
    lag, corr = best_alignment(ref, got, 8000)
    # Where the speaker wrote sound (silence) before the phone's first
    # frame left, that stretch is not the door station's delay.
    try:
        with open(os.path.join(media_c, "talk_sent.csv")) as f:
            first_us = int(next(csv.DictReader(f))["send_us"])
    except (OSError, StopIteration, KeyError, ValueError):
        first_us = int(read_at * 1e6)
    lead_ms = max(0, first_us // 1000 - int(read_at * 1000))
    delay_ms = lag // 8 - lead_ms
    check(corr >= 0.9 and delay_ms <= 300,
          "10 s of mu-law speech is in the speaker WAV: correlation %.3f (>= 0.9), delay %d ms (<= 300; "
          "found %d ms in, %d ms before the first frame was sent)" % (corr, delay_ms, lag // 8, lead_ms))


def case_live_in_call(peers, st):
    mark = st.mark()
    press_call(st)
    if not check(bool(wait(lambda: 2 in call_states(st, mark), 20)), "the call key starts a call (call state 2)"):
        return
    d, media_d = launch(peers, "call", "connect 30000\nlogin\nsend 1 6 0 0 0\nexpect 1 0 1\n"
                        "await 96 50 %d\nhold %s\nsend 2 6 0 0 3\nexpect 2 0 1\nclose\n"
                        % (STREAM_WAIT_MS, go("call")))
    check(wait_awaited(d, 96, STREAM_WAIT_S), "a phone watches during the call")
    during = st.since(mark)
    starts = [i for i, l in enumerate(during) if "/ipc]" in l and "call_state=" in l]
    ring_exit = [i for i, l in enumerate(during) if "Ring_thread_proc exit" in l]
    timed_out = [i for i, l in enumerate(during) if "play time =" in l]
    check(bool(starts) and bool(ring_exit) and ring_exit[0] > starts[0] and not timed_out,
          "the live view stopped the ring, before its time ran out")
    check(call_states(st, mark)[-1:] == [2], "the call state stays 2 (%s)" % call_states(st, mark))
    check(count(st, "call_timeout=-1", mark) >= 1, "the call timeout is switched off")
    open(go("call"), "w").close()
    check(tn.finish_phone(d)[0] == 0, "the phone in the call: every command answered")


def main():
    peers = bn.start_peers()
    try:
        peers.post("fixture", {"p2p_config": dict(sdk.P2P, type=4)})
        stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stun.bind((sdk.CLOUD_IP, 0))
        HOST_ONLY["ices"] = [{"urls": "stun:%s:%d" % (sdk.CLOUD_IP, stun.getsockname()[1])}]
        st = bn.Station(peers)
        online.dress(st)
        st.start()
        if not check(bool(st.wait_online(0, 90)), "bellcam comes online"):
            return 1
        check(bool(wait(lambda: [p for p in peers.get("camera")["passwords"] if p["accepted"]], 60)),
              "bellcam reported its P2P password")
        t0 = time.monotonic()
        case_live(peers, st)
        case_talk(peers, st)
        case_live_in_call(peers, st)
        print("cases took %.0f s" % (time.monotonic() - t0))
    finally:
        status = bn.finish(peers)
    return status


if __name__ == "__main__":
    sys.exit(main())
