#!/usr/bin/env python3
"""Live view and talk-back figures of the door station with phones watching.

Runs inside the cloud namespace of tests/kavo_ipc_sdk/camera_netns_test.sh
on the peers of the live check (live_netns.py): the driver with --live in
the device namespace, its ring fed by the capture service at 25 fps, test
phones with --media in their own namespace. Times are the host's: the
camera stamps a picture (its pts, carried as the RTP time stamp) on the
monotonic clock, the phones and the driver's talk-back callback on the
wall clock; the offset between the two is read once at start. Figures, one
JSON line each:
  * live_glass_to_glass_ms, 1 and 5 phones on the main stream: from a
    picture's capture to the phone's receipt of the frame's last packet,
    p50 and p99 over the frames of a LIVE_BENCH_WINDOW_S (10) window;
  * live_cpu_pct: the driver's CPU (utime + stime of /proc/<pid>/stat, % of
    one core) idle and over the same windows, and the growth per phone;
    live_cpu_sending_pct the same for its P2P threads alone (the sessions'
    send threads and the transport), from /proc/<pid>/task/<tid>/stat;
  * live_frames_lost, 5 phones with nft dropping 5 % of the packets each
    way on the phones' link: frames the ring got within each phone's window
    that did not reach it whole;
  * talk_latency_ms: from the phone's send of a talk-back frame's first
    byte to the talk-back callback, p50 and p99 over 250 frames;
  * live_first_picture_ms, host candidates and TURN through coturn (direct
    path cut): from the video-start request's first byte to the last packet
    of the first key frame at the phone, p50 and p99 over LIVE_BENCH_STARTS
    (20) starts;
  * live_soak: phones joining every 20 s and each leaving 60 s later, for
    LIVE_BENCH_SOAK_S (600) seconds: the driver's RSS and CPU after the
    first minute and at the end.
"""

import csv
import json
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "kavo_ipc_sdk"))
import ipc_sdk_netns as base  # noqa: E402
import live_netns as ln  # noqa: E402
import transfer_netns as tn  # noqa: E402
from transfer_setup import percentile, rss_kb  # noqa: E402

WINDOW_S = float(os.environ.get("LIVE_BENCH_WINDOW_S", "10"))
STARTS = int(os.environ.get("LIVE_BENCH_STARTS", "20"))
SOAK_S = float(os.environ.get("LIVE_BENCH_SOAK_S", "600"))
MAIN_PT = 95
CLK_TCK = os.sysconf("SC_CLK_TCK")

# Counts the phones' packets each way, then drops 5 % of them.
LOSS = """table ip filter {
  chain c_fwd { type filter hook forward priority 0; policy accept;
    ip saddr %s counter; ip daddr %s counter;
    ip saddr %s numgen random mod 100 < 5 counter drop; ip daddr %s numgen random mod 100 < 5 counter drop; }
}""" % ((tn.PHONE_IP,) * 4)


def loss_counts():
    """(packets seen, packets dropped) by the LOSS rules."""
    out = subprocess.run(["nft", "list", "ruleset"], stdout=subprocess.PIPE).stdout.decode()
    n = [int(x) for x in re.findall(r"counter packets (\d+)", out)]
    return (n[0] + n[1], n[2] + n[3]) if len(n) == 4 else (None, None)


def emit(figure, values=None, **kw):
    doc = dict(figure=figure, **kw)
    if values is not None:
        doc.update(n=len(values), p50=percentile(values, 50), p99=percentile(values, 99))
        for k in ("p50", "p99"):
            doc[k] = round(doc[k], 1) if doc[k] is not None else None
    print(json.dumps(doc), flush=True)


def wall_minus_monotonic_ms():
    best = None
    for _ in range(20):
        a = time.monotonic()
        w = time.time()
        b = time.monotonic()
        if best is None or b - a < best[0]:
            best = (b - a, w - (a + b) / 2)
    return best[1] * 1000.0


def stat_ticks(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def cpu_ticks(pid):
    return stat_ticks("/proc/%d/stat" % pid)


def sending_ticks(pid):
    """Thread id -> ticks of the driver's P2P threads (the sessions' send
    threads and the transport's), apart from the simulated camera and
    encoder, which take most of the process on this machine."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            if name.startswith(("p2p", "kavo_p2p")):
                out[tid] = stat_ticks("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            pass  # the thread ended
    return out


class CpuMeter:
    def __init__(self, pid):
        self.pid = pid
        self.t, self.ticks, self.sending = time.monotonic(), cpu_ticks(pid), sending_ticks(pid)

    def pct(self):
        """The process's CPU since the last reading, % of one core."""
        t, ticks = time.monotonic(), cpu_ticks(self.pid)
        out = 100.0 * (ticks - self.ticks) / CLK_TCK / max(t - self.t, 1e-6)
        self.last_sending = self.sending_pct(t)
        self.t, self.ticks = t, ticks
        return round(out, 1)

    def sending_pct(self, t):
        now = sending_ticks(self.pid)
        used = sum(now[tid] - self.sending[tid] for tid in now if tid in self.sending)
        self.sending = now
        return round(100.0 * used / CLK_TCK / max(t - self.t, 1e-6), 1)


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return list(csv.DictReader(f))


def media_dir(name):
    d = os.path.join(base.WORK, "media-" + name)
    os.makedirs(d)
    return d


def launch(peers, script, name, tokens=None):
    media = media_dir(name)
    return tn.launch_phone(peers, script, name, tokens=tokens or ln.HOST_ONLY, extra=("--media", media)), media


def packets(media):
    return ln.packets(media) if os.path.exists(os.path.join(media, "packets.csv")) else []


def monotonic_offset_s(root):
    """The simulated board's shift of its monotonic clock (sim/clock)."""
    try:
        with open(os.path.join(root, "sim", "clock")) as f:
            for line in f:
                key, _, value = line.partition("=")
                if key.strip() == "monotonic_offset":
                    return int(value.strip() or 0)
    except OSError:
        pass
    return 0


def frames_at_phone(media):
    """RTP time stamp -> (receipt of its last packet, ms; whole) of the main stream's frames."""
    out, last_seq = {}, None
    for r in packets(media):
        if r["pt"] != MAIN_PT:
            continue
        whole = last_seq is None or ((r["seq"] - last_seq) & 0xFFFF) == 1
        last_seq = r["seq"]
        recv, ok, done = out.get(r["ts"], (0, True, False))
        out[r["ts"]] = (max(recv, r["recv_ms"]), ok and whole, done or r["marker"] == 1)
    return {ts: (recv, ok and done) for ts, (recv, ok, done) in out.items()}


def capture_ms(root, offset_ms):
    """RTP time stamp -> the picture's capture time on the wall clock (ms)."""
    return {p & 0xFFFFFFFF: p / 1000.0 + offset_ms for ch, p in ln.fed_frames(root) if ch == 0}


WATCH = "connect 30000\nlogin\nsend 1 6 0 4 0\nexpect 1 4 1\nawait %d 1 30000\nhold %%s\nclose\n" % MAIN_PT


def watch_window(peers, dev, root, offset_ms, n, tag):
    """n phones on the main stream; the glass-to-glass times of the frames
    received within the window, the driver's CPU over it, and the phones'
    frame counts."""
    go = os.path.join(base.WORK, "go-" + tag)
    phones = [launch(peers, WATCH % go, "%s%d" % (tag, i)) for i in range(n)]
    base.wait(lambda: all(len(read_csv(os.path.join(m, "packets.csv"))) > 0 for _, m in phones), 60)
    time.sleep(2.0)  # past the first key frame's catch-up
    meter = CpuMeter(dev.proc.pid)
    w0 = time.time() * 1000.0
    time.sleep(WINDOW_S)
    w1 = time.time() * 1000.0
    cpu = (meter.pct(), meter.last_sending)
    open(go, "w").close()
    rcs = [tn.finish_phone(p)[0] for p, _ in phones]
    cap = capture_ms(root, offset_ms)
    lat, lost, whole = [], [], 0
    fed = [p & 0xFFFFFFFF for ch, p in ln.fed_frames(root) if ch == 0]
    for _, media in phones:
        got = frames_at_phone(media)
        lat += [recv - cap[ts] for ts, (recv, ok) in got.items() if ok and ts in cap and w0 <= recv <= w1]
        seen = [ts for ts in got if ts in cap]
        if seen:
            a, b = fed.index(seen[0]), fed.index(seen[-1])
            window = fed[a:b + 1]
            lost.append(sum(1 for ts in window if not got.get(ts, (0, False))[1]))
            whole += sum(1 for ts in window if got.get(ts, (0, False))[1])
    return lat, cpu, lost, whole, rcs


def talk_latency(peers, root):
    speech, _ = ln.talk_bytes(base.WORK)
    before = len(read_csv(os.path.join(root, "talk.csv")))
    script = ("connect 30000\nlogin\nsend 1 8 0 0 0\nexpect 1 0 1\nexpect 1 0 3\nwait 500\n"
              "talk %s 1 piece=1-700\nwait 1000\nsend 2 8 0 0 1\nexpect 2 0 1\nclose\n" % speech)
    p, media = launch(peers, script, "talk")
    rc = tn.finish_phone(p)[0]
    sent = read_csv(os.path.join(media, "talk_sent.csv"))
    got = read_csv(os.path.join(root, "talk.csv"))[before:]
    lat = [(int(g["recv_us"]) - int(s["send_us"])) / 1000.0 for s, g in zip(sent, got)]
    emit("talk_latency_ms", lat, sent=len(sent), delivered=len(got), status=rc)


def first_pictures(peers, route, tokens):
    """STARTS video starts on one session, each stopped once its first key frame arrived."""
    steps = ["connect 30000", "login"]
    for i in range(STARTS):
        steps += ["send %d 6 0 4 0" % (2 * i + 1), "expect %d 4 1" % (2 * i + 1), "wait 1500",
                  "send %d 6 0 4 3" % (2 * i + 2), "expect %d 4 1" % (2 * i + 2), "wait 300"]
    p, media = launch(peers, "\n".join(steps + ["close"]) + "\n", "first-" + route, tokens)
    rc = tn.finish_phone(p)[0]
    starts = [int(r["send_us"]) / 1000.0 for r in read_csv(os.path.join(media, "requests.csv"))
              if r["cmd"] == "6" and int(r["id"]) % 2 == 1]
    rows = [r for r in packets(media) if r["pt"] == MAIN_PT]
    got, missed = [], 0
    for i, t0 in enumerate(starts):
        t1 = starts[i + 1] if i + 1 < len(starts) else float("inf")
        key = [r for r in rows if t0 <= r["recv_ms"] < t1 and r["kind"] == 1]
        end = [r for r in key if r["ts"] == key[0]["ts"] and r["marker"] == 1] if key else []
        if end:
            got.append(end[0]["recv_ms"] - t0)
        else:
            missed += 1
    emit("live_first_picture_ms", got, route=route, starts=len(starts), no_key_frame=missed, status=rc)


def soak(peers, dev):
    """Phones join every 20 s and leave 60 s after joining."""
    t0 = time.monotonic()
    meter = CpuMeter(dev.proc.pid)
    live, rcs, samples, i = [], [], [], 0
    next_join = t0
    while time.monotonic() - t0 < SOAK_S:
        now = time.monotonic()
        if now >= next_join and SOAK_S - (now - t0) > 5:
            stay = int(min(60.0, SOAK_S - (now - t0) - 2) * 1000)
            script = ("connect 30000\nlogin\nsend 1 6 0 4 0\nexpect 1 4 1\nsend 2 6 0 0 4\nexpect 2 0 1\n"
                      "wait %d\nclose\n" % stay)
            live.append(launch(peers, script, "soak%d" % i)[0])
            i += 1
            next_join += 20.0
        for p in [p for p in live if p[0].poll() is not None]:
            rcs.append(tn.finish_phone(p)[0])
            live.remove(p)
        if not samples or now - t0 - samples[-1]["t"] >= 10:
            samples.append({"t": round(now - t0), "rss_kb": rss_kb(dev.proc.pid), "cpu_pct": meter.pct(),
                            "phones": len(live)})
        time.sleep(0.2)
    for p in live:
        rcs.append(tn.finish_phone(p)[0])
    end = {"t": round(time.monotonic() - t0), "rss_kb": rss_kb(dev.proc.pid), "cpu_pct": meter.pct()}
    first = next((s for s in samples if s["t"] >= 60), end)
    emit("live_soak", seconds=SOAK_S, phones=i, failed=sum(1 for rc in rcs if rc != 0),
         after_1min=first, end=end, peak_rss_kb=max([s["rss_kb"] for s in samples] + [end["rss_kb"]]),
         series=[(s["t"], s["phones"], s["rss_kb"], s["cpu_pct"]) for s in samples])


def main():
    peers = base.Peers(max_seconds=SOAK_S + 600)  # the stand-in outlives the whole run
    try:
        peers.post("fixture", {"p2p_config": dict(base.P2P, type=4)})
        root = base.make_root("live", peers)
        ln.sound_sources(root)
        dev = ln.LiveDevice(root)
        inited = dev.wait_json(0, "cmd", "p2p_init", 1, 90)
        fed = dev.wait_json(0, "cmd", "live_feed", 1, 30)
        if not (inited and inited[0].get("ret") == 0 and fed and fed[0].get("ret") == 0):
            print("the driver did not start its live feed", file=sys.stderr)
            return 1
        stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # silent: host candidates only
        stun.bind((base.CLOUD_IP, 0))
        ln.HOST_ONLY["ices"] = [{"urls": "stun:%s:%d" % (base.CLOUD_IP, stun.getsockname()[1])}]
        offset = wall_minus_monotonic_ms() - 1000.0 * monotonic_offset_s(root)
        time.sleep(3)
        idle = CpuMeter(dev.proc.pid)
        time.sleep(WINDOW_S)
        cpu = {0: (idle.pct(), idle.last_sending)}
        for n in (1, 5):
            lat, cpu[n], lost, whole, rcs = watch_window(peers, dev, root, offset, n, "g2g%d-" % n)
            emit("live_glass_to_glass_ms", lat, phones=n, failed=sum(1 for rc in rcs if rc != 0))
        emit("live_cpu_pct", idle=cpu[0][0], phones_1=cpu[1][0], phones_5=cpu[5][0],
             per_phone=round((cpu[5][0] - cpu[0][0]) / 5.0, 1), fps=25, stream="main 1280x720 h265")
        emit("live_cpu_sending_pct", idle=cpu[0][1], phones_1=cpu[1][1], phones_5=cpu[5][1],
             per_phone=round((cpu[5][1] - cpu[0][1]) / 5.0, 2), threads="p2p*, kavo_p2p*")
        tn.nft(LOSS)
        lat, _, lost, whole, rcs = watch_window(peers, dev, root, offset, 5, "loss")
        seen, dropped = loss_counts()
        tn.nft("")
        emit("live_frames_lost", phones=5, loss_pct=5, lost=sum(lost), per_phone=lost, whole=whole,
             packets=seen, dropped_packets=dropped, failed=sum(1 for rc in rcs if rc != 0))
        emit("live_glass_to_glass_ms", lat, phones=5, loss_pct=5)
        talk_latency(peers, root)
        first_pictures(peers, "host", None)
        tn.nft(tn.CUT)
        first_pictures(peers, "turn", tn.turn_tokens())
        tn.nft("")
        soak(peers, dev)
        dev.quit()
        stun.close()
    finally:
        peers.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
