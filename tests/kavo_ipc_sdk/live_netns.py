#!/usr/bin/env python3
"""Phones watch the door station live and talk back through the cloud.

Runs inside the cloud namespace of camera_netns_test.sh, beside mosquitto
and tools/cloudsim; the driver build/bin/ipc_sdk --live runs in the device
namespace, its ring buffer fed by the capture service on the simulated
camera and a microphone that plays a 1 kHz tone. Test phones
(build/bin/testphone --media) record the live channels; ffprobe, ffmpeg
and sox judge what they wrote. Exit status 1 when any case failed.
"""

import csv
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import wave

import ipc_sdk_netns as base
import transfer_netns as tn


class LiveDevice(tn.P2PDevice):
    """The driver with the transfer layer and the live feed."""

    def __init__(self, root):
        super().__init__(root, "--live")


def sound_sources(root):
    """The microphone's 1 kHz tone and a silent echo reference (sox)."""
    sim = os.path.join(root, "sim")
    tone, silence = os.path.join(sim, "tone.wav"), os.path.join(sim, "silence.wav")
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", "30", "sine", "1000",
                    "vol", "0.1"], check=True)
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", silence, "trim", "0", "30"], check=True)
    with open(os.path.join(sim, "c0d0-capture.conf"), "w") as f:
        f.write("file=%s\nloop=1\n" % tone)
    with open(os.path.join(sim, "c1d0-capture.conf"), "w") as f:
        f.write("file=%s\nloop=1\n" % silence)


HOST_ONLY = {}  # the phones' ICE servers: a silent STUN socket, host candidates only


def phone(peers, password, script, name):
    """Runs a phone with --media; its status, output, log and media folder."""
    media = os.path.join(base.WORK, "media-" + name)
    os.makedirs(media)
    rc, out, err, _ = tn.run_phone(peers, script, name, tokens=HOST_ONLY, extra=("--media", media))
    return rc, out, err, media


def packets(media):
    with open(os.path.join(media, "packets.csv")) as f:
        return [{k: int(v) for k, v in row.items()} for row in csv.DictReader(f)]


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,width,height", "-of", "csv=p=0", path],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.stdout.decode().strip()


def decode_errors(path):
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.stdout.decode().strip()


def mulaw_judge(path, media):
    """Seconds and dominant frequency of a mu-law file, by ffmpeg and sox."""
    wav = os.path.join(media, "audio.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", path, wav],
                   check=True)
    with wave.open(wav) as w:
        seconds = w.getnframes() / float(w.getframerate())
    st = subprocess.run(["sox", wav, "-n", "stat"], stderr=subprocess.PIPE).stderr.decode()
    m = re.search(r"Rough\s+frequency:\s+(\d+)", st)
    return seconds, int(m.group(1)) if m else 0


def frames_of(rows):
    """The RTP time stamps of the frames, in order, each once."""
    out = []
    for r in rows:
        if not out or out[-1] != r["ts"]:
            out.append(r["ts"])
    return out


def fed_frames(root):
    with open(os.path.join(root, "feed.csv")) as f:
        return [(int(r["channel"]), int(r["pts"])) for r in csv.DictReader(f) if r["rc"] == "0"]


def steps(ts):
    out = []
    for a, b in zip(ts, ts[1:]):
        if b != a:
            out.append((b - a) & 0xFFFFFFFF)
    return out


def case_live(peers, password, root):
    # Ten seconds of audio, then the main stream until 100 of its frames
    # came (a sanitizer build's encoders deliver a few a second).
    script = ("connect 30000\nlogin\nsend 1 6 0 4 0\nexpect 1 4 1\nsend 2 6 0 0 4\nexpect 2 0 1\n"
              "await 0 250 30000\nsend 3 6 0 0 5\nexpect 3 0 1\nawait-frames 95 100 90000\n"
              "send 4 9 0 0 2\nexpect 4 0 3\nwait 3000\nclose\n")
    rc, out, err, media = phone(peers, password, script, "live")
    base.check(rc == 0, "live phone: every command answered")
    rows = packets(media)
    main = [r for r in rows if r["pt"] == 95]
    sub = [r for r in rows if r["pt"] == 96]
    audio = [r for r in rows if r["pt"] == 0]
    h265 = os.path.join(media, "video.h265")
    h264 = os.path.join(media, "video.h264")
    base.check(probe(h265) == "hevc,1280,720", "main: ffprobe reads hevc 1280x720 (%s)" % probe(h265))
    errs = decode_errors(h265)
    base.check(errs == "", "main: ffmpeg decodes it without a word (%s)" % errs[:300])
    base.check(bool(main) and main[0]["header"] == 36 and
               (main[0]["kind"], main[0]["a"], main[0]["b"], main[0]["c"]) == (1, 1280, 720, 25),
               "main: the first frame's packets carry the 36-byte header with 1280, 720, 25, key frame")
    first_ts = main[0]["ts"] if main else None
    firsts = [r for r in main if r["ts"] == first_ts]
    base.check(all(r["header"] == 36 for r in firsts), "main: every packet of the first frame has it")
    shorts = [r for r in main if r["header"] == 28]
    base.check(len(shorts) > 0 and all(r["kind"] == 0 for r in shorts), "main: P-frame packets carry 28 bytes")
    seq_ok = all(((b["seq"] - a["seq"]) & 0xFFFF) == 1 for a, b in zip(main, main[1:]))
    base.check(seq_ok, "main: RTP sequence numbers contiguous over %d packets" % len(main))
    # Every frame the ring got from the capture service between the phone's
    # first and last frame reached the phone, once and in order.
    sent = frames_of(main)
    fed = [p & 0xFFFFFFFF for ch, p in fed_frames(root) if ch == 0]
    at = fed.index(sent[0]) if sent and sent[0] in fed else -1
    base.check(len(sent) >= 100 and at >= 0 and fed[at:at + len(sent)] == sent,
               "main: all %d frames the ring got in the window arrived, none lost (RTP time stamps = pts)" %
               len(sent))
    st = steps(sent)
    base.check(all(abs(s - 40000 * round(s / 40000.0)) <= 1000 and s >= 39000 for s in st),
               "main: RTP time stamps 40 ms apart, but where the camera missed a picture (%s)" %
               sorted(set(st))[:8])
    base.check(probe(h264) == "h264,640,480", "clarity 2: h264 640x480 from the sub stream (%s)" % probe(h264))
    errs = decode_errors(h264)
    base.check(errs == "", "sub: ffmpeg decodes it without a word (%s)" % errs[:300])
    base.check(bool(sub) and sub[0]["header"] == 36 and (sub[0]["kind"], sub[0]["a"], sub[0]["b"]) ==
               (1, 640, 480), "command 9 switches at a key frame of the sub stream")
    base.check(bool(audio) and all((r["header"], r["kind"], r["a"], r["b"], r["c"]) == (36, 2, 0, 0, 1)
                                   for r in audio),
               "audio: payload type 0 with the 36-byte header (sample 0, channel 0, bits 1)")
    seconds, freq = mulaw_judge(os.path.join(media, "audio.mulaw"), media)
    per_packet = sum(r["payload_len"] for r in audio) / 8000.0
    base.check(abs(seconds - 10.0) <= 0.1 and abs(seconds - per_packet) < 0.001,
               "audio: ffmpeg decodes %.3f s, stopped after 10 s of packets" % seconds)
    sent = frames_of(audio)
    fed = [p & 0xFFFFFFFF for ch, p in fed_frames(root) if ch == 9]
    at = fed.index(sent[0]) if sent and sent[0] in fed else -1
    base.check(at >= 0 and fed[at:at + len(sent)] == sent,
               "audio: every frame the ring got in the window arrived (%d)" % len(sent))
    aseq = all(((b["seq"] - a["seq"]) & 0xFFFF) == 1 for a, b in zip(audio, audio[1:]))
    base.check(aseq, "audio: RTP sequence numbers contiguous")
    base.check(abs(freq - 1000) <= 50, "audio: dominant frequency %d Hz, the microphone's 1 kHz" % freq)


def case_back_pressure(peers, password, results):
    script = ("connect 30000\nlogin\nsend 1 6 0 4 0\nexpect 1 4 1\nwait 1000\npause 1 5000\n"
              "wait 7000\nclose\n")
    results["press"] = phone(peers, password, script, "press")


def judge_back_pressure(result):
    rc, out, err, media = result
    base.check(rc == 0, "back-pressure phone: commands answered")
    main = [r for r in packets(media) if r["pt"] == 95]
    breaks = [(a["seq"], b["seq"]) for a, b in zip(main, main[1:]) if ((b["seq"] - a["seq"]) & 0xFFFF) != 1]
    seq_ok = not breaks
    gap = max([b["recv_ms"] - a["recv_ms"] for a, b in zip(main, main[1:])] or [0])
    base.check(gap >= 4000, "the phone read nothing of channel 1 for %d ms" % gap)
    base.check(seq_ok and '"unframed_media"' not in out,
               "after the phone resumes, every packet follows the last, framed (%d packets, breaks %s)" %
               (len(main), breaks[:5]))
    errs = decode_errors(os.path.join(media, "video.h265"))
    base.check(errs == "", "the stream decodes with no torn access unit (%s)" % errs[:300])


def talk_bytes(where):
    """10 s of every mu-law code in turn (both zero codes included), and one frame."""
    speech = os.path.join(where, "speech.ulaw")
    with open(speech, "wb") as f:
        f.write(bytes((i * 7 + (i // 256)) & 0xFF for i in range(80000)))
    one = os.path.join(where, "one.ulaw")
    with open(one, "wb") as f:
        f.write(bytes(range(64, 64 + 160)) * 2)
    return speech, one


def case_talk(peers, password, root, results):
    speech, one = talk_bytes(base.WORK)
    script = ("connect 30000\nlogin\nsend 1 8 0 0 0\nexpect 1 0 1\nexpect 1 0 3\n"
              "talk %s 1 piece=1-700\n"
              "talk %s 1 codec=134 frames=1 stamp=10000\n"
              "talk %s 1 codec=129 frames=1 stamp=10040\nwait 1000\nclose\n" % (speech, one, one))
    results["talk"] = phone(peers, password, script, "talk") + (speech,)


def judge_talk(result, root):
    rc, out, err, media, speech = result
    base.check(rc == 0, "talk-back phone: speaker start answered")
    with open(os.path.join(root, "talk.csv")) as f:
        rows = list(csv.DictReader(f))
    fields = [(r["codec"], r["sample_rate"], r["bits"], r["channels"]) for r in rows]
    base.check(len(rows) == 252, "the callback saw every frame (%d of 252)" % len(rows))
    base.check(fields[:250] == [("105", "8000", "16", "0")] * 250,
               "mu-law frames reach the callback as 105, 8000 Hz, 16 bits, mono")
    base.check([f[0] for f in fields[250:]] == ["106", "101"], "wire codecs 134 and 129 arrive as 106 and 101")
    ref = subprocess.run(["ffmpeg", "-v", "error", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", speech,
                          "-f", "s16le", "-"], stdout=subprocess.PIPE, check=True).stdout
    with wave.open(os.path.join(root, "talk.wav")) as w:
        got = w.readframes(80000)
    want = struct.unpack("<%dh" % (len(ref) // 2), ref)
    have = struct.unpack("<%dh" % (len(got) // 2), got)
    codes = open(speech, "rb").read()
    diffs = [(i, codes[i], want[i], have[i]) for i in range(min(len(want), len(have))) if want[i] != have[i]]
    zero_only = all(c in (0xFF, 0x7F) and h == (2 if c == 0xFF else -2) for _, c, _, h in diffs)
    base.check(len(have) == 80000 and zero_only,
               "talk.wav equals ffmpeg's mu-law decode but for the zero codes (+-2): %d differ, %s" %
               (len(diffs), [d for d in diffs if d[1] not in (0xFF, 0x7F)][:3]))


def talk_rows(root):
    with open(os.path.join(root, "talk.csv")) as f:
        return list(csv.DictReader(f))


# The talk-back rules, one session. Every frame's audio length names it in
# the driver's talk.csv; the frames that break a rule carry headers alone, so
# the channel stays framed for what follows. Rules that turn talk-back off
# are followed by frames of the current request, which must not play. The
# channels are not ordered with each other, so the phone stops or starts the
# speaker only once the test has seen the frame before reach talk.csv or the
# device log its refusal (the phone's hold step). Frame 14 plays after frame
# 13 arrived, so its time bounds frame 13's.
TALK_RULES = """connect 30000
login
send 1 8 0 0 0
expect 1 0 1
expect 1 0 3
wait 500
talk {one} 1 frames=1 frame=10 stamp=0
talk {one} 1 frames=1 frame=11 stamp=7000
wait 1500
talk {one} 1 frames=1 frame=12 stamp=6000
talk {one} 1 frames=1 frame=13 stamp=7000
talk {one} 1 frames=1 frame=14 stamp=1540
hold {ahead_go}
send 2 8 0 0 1
expect 2 0 1
talk {one} 1 frames=2 frame=20 stamp=80 pace=0
send 3 8 0 0 0
expect 3 0 1
expect 3 0 3
talk {one} 1 frames=1 frame=22 stamp=160
talk {one} 3 frames=1 frame=21 stamp=0
talk {one} 3 frame=0 mark=0x12345679
talk {one} 3 frames=2 frame=30 stamp=40 pace=0
hold {mark_go}
send 4 8 0 0 0
expect 4 0 1
expect 4 0 3
talk {one} 4 frames=1 frame=31 stamp=0
talk {one} 4 frame=0 announce=16385
talk {one} 4 frames=3 frame=100 stamp=40 pace=0
hold {size_go}
send 5 8 0 0 0
expect 5 0 1
expect 5 0 3
talk {one} 5 frames=1 frame=41 stamp=0
hold {last_go}
send 6 8 0 0 1
expect 6 0 1
close
"""


def case_talk_rules(peers, root, dev):
    _, one = talk_bytes(base.WORK)
    ahead_go, mark_go, size_go, last_go = (os.path.join(base.WORK, "talk-%s-go" % n)
                                           for n in ("ahead", "mark", "size", "last"))
    before, since = len(talk_rows(root)), dev.mark()
    media = os.path.join(base.WORK, "media-rules")
    os.makedirs(media)
    script = TALK_RULES.format(one=one, ahead_go=ahead_go, mark_go=mark_go, size_go=size_go, last_go=last_go)
    launched = tn.launch_phone(peers, script, "rules", tokens=HOST_ONLY, extra=("--media", media))

    def played(length):
        return base.wait(lambda: any(r["length"] == str(length) for r in talk_rows(root)[before:]), 30)

    played(14)
    open(ahead_go, "w").close()
    base.check(bool(dev.wait_text(since, ",data error pthreadId", 60)), "a wrong mark is refused (device log)")
    open(mark_go, "w").close()
    base.check(bool(dev.wait_text(since, "app send speaker data size error[16385]", 60)),
               "16385 announced audio bytes are refused (device log)")
    open(size_go, "w").close()
    played(41)
    open(last_go, "w").close()
    rc, out, _ = tn.finish_phone(launched)
    base.check(rc == 0, "talk-back rules phone: every speaker start and stop answered")
    rows = talk_rows(root)[before:]
    got = [int(r["length"]) for r in rows]
    at = {int(r["length"]): int(r["recv_us"]) for r in rows}
    elapsed = {n: (at[n] - at[10]) // 1000 for n in at if 10 in at}
    base.check(got[:1] == [10] and 11 not in got and 12 in got and 14 in got,
               "first frame stamped 0 plays at T; the one stamped 7000 right after it is dropped, "
               "the one stamped 6000 at T+%s ms plays (frames %s)" % (elapsed.get(12), got))
    base.check(elapsed.get(12, 0) >= 1000, "the 6000 frame reached the callback 1000 ms or more after the first")
    # The frame stamped 7000 after it arrived before the one stamped 1540
    # that followed it played: before T+2000 it runs ahead and is dropped.
    base.check(13 not in got or elapsed.get(14, 0) >= 2000,
               "the frame stamped 7000 that arrived by T+%s ms (before T+2000) is dropped" % elapsed.get(14))
    base.check(20 not in got and 22 not in got and 21 in got,
               "after a restart, audio of the earlier request, queued or late, never plays (frames %s)" % got)
    base.check(30 not in got and 31 in got,
               "a wrong mark turns talk-back off: the request's later frames never play; "
               "the next speaker start plays again (frames %s)" % got)
    base.check(16385 not in got and 100 not in got and 41 in got,
               "16385 announced bytes are not read and talk-back goes off, on again at the next start "
               "(frames %s)" % got)
    base.check([n for n in got if n != 13] == [10, 12, 14, 21, 31, 41],
               "exactly the frames the rules let through, in order (%s)" % got)
    base.check(all((r["codec"], r["sample_rate"], r["bits"], r["channels"], r["source"]) ==
                   ("105", "8000", "16", "0", "1") for r in rows), "each as 105, 8000 Hz, 16 bits, mono, P2P")


def main():
    peers = base.Peers()
    status = 0
    try:
        peers.post("fixture", {"p2p_config": dict(base.P2P, type=4)})
        root = base.make_root("live", peers)
        sound_sources(root)
        dev = LiveDevice(root)
        inited = dev.wait_json(0, "cmd", "p2p_init", 1, 90)
        base.check(bool(inited) and inited[0].get("ret") == 0, "the transfer layer starts once online")
        fed = dev.wait_json(0, "cmd", "live_feed", 1, 30)
        base.check(bool(fed) and fed[0].get("ret") == 0, "media user 1 feeds the ring buffer")
        password = ""  # the phones take their login from the cloud stand-in
        stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stun.bind((base.CLOUD_IP, 0))
        HOST_ONLY["ices"] = [{"urls": "stun:%s:%d" % (base.CLOUD_IP, stun.getsockname()[1])}]
        results = {}
        case_live(peers, password, root)
        case_back_pressure(peers, password, results)
        # The talk-back phone hangs up without a speaker stop: the device
        # stops its speaker when it ends that session (a notice), on a slow
        # machine after the next phone could already ask for the speaker.
        base.check(dev.cmd("log_level 2").get("ret") == 0, "notices logged")
        talk_mark = dev.mark()
        case_talk(peers, password, root, results)
        judge_back_pressure(results["press"])
        judge_talk(results["talk"], root)
        base.check(bool(dev.wait_text(talk_mark, "TRANS_SPEAKER_Stop return 0", 60)),
                   "the talk-back phone's session ends with its speaker stopped")
        base.check(dev.cmd("log_level 1").get("ret") == 0, "warnings and errors only again")
        case_talk_rules(peers, root, dev)
        dev.quit()
    finally:
        if base.failures and os.environ.get("IPC_SDK_KEEP"):
            keep = os.environ["IPC_SDK_KEEP"]
            for d in os.listdir(base.WORK):
                if d.startswith("media-"):
                    shutil.copytree(os.path.join(base.WORK, d), os.path.join(keep, d), dirs_exist_ok=True)
            for d in os.listdir(base.WORK):
                for f in ("feed.csv", "talk.csv"):
                    if os.path.exists(os.path.join(base.WORK, d, f)):
                        shutil.copy(os.path.join(base.WORK, d, f), os.path.join(keep, f))
            with open(os.path.join(keep, "dev.log"), "w") as f:
                f.write("\n".join(line for d in base.devices for line in d.since(0)))
        peers.stop()
    if base.failures:
        print("FAILED: %d" % len(base.failures))
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
