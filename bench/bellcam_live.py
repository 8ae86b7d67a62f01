#!/usr/bin/env python3
"""Figures of the door-station program itself with test phones watching.

Runs inside the cloud namespace of tests/kavo_ipc_sdk/camera_netns_test.sh
with the phone namespace: bellcam on a board root with a card in the device
namespace (tests/app/cloud/bellcam_netns.Station), test phones with --media
in their own. Times are the host's: the simulated camera stamps a picture
at its capture on the board's monotonic clock (the host's plus sim/clock's
offset), that pts reaches the phone as the RTP time stamp (its low 32 bits,
microseconds), and the phone notes each packet's receipt on the wall clock;
the offset between the two clocks is read once. Figures, one JSON line
each:
  * bellcam_start_to_first_frame_ms: from bellcam's start to the last
    packet of the first key frame at a phone that connects as soon as MQTT
    is online and the cloud holds the P2P password; with the times at which
    the program's output showed the camera layer starting the cloud backend,
    said it was online, and the cloud had the password;
  * bellcam_cpu_pct: the program's CPU (% of one core) with no viewer and
    over the windows with 1, 2 and 5 phones, the growth per phone after the
    first (which starts the capture); with the threads that took most of it
    in each window, by name; bellcam_cpu_sending_pct the same for its P2P
    threads alone (the sessions' send threads and the transport);
  * bellcam_glass_to_glass_ms, 1 and 2 phones on the sub stream (the
    initial clarity): capture to the phone's receipt of a frame's last
    packet, p50 and p99 over the frames of a BELLCAM_BENCH_WINDOW_S (10 s)
    window;
  * bellcam_rss_kb: the program's resident memory once online before any
    viewer, with 0 (after the first phone left), 1, 2 and 5 phones
    watching, the growth per phone, next to the 32 MB budget with main and
    sub stream running; and after all viewers left, after each of
    BELLCAM_BENCH_CYCLES (3) rounds of 5 phones joining and leaving; each
    also by kind (anonymous, file, shared) with the thread count. Run with
    MALLOC_ARENA_MAX=1 to tell memory the allocator keeps in its per-thread
    arenas from memory that is never freed.
Needs root; bench/bellcam_live.sh sets it up.
"""

import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app", "cloud"))
import bellcam_netns as bn  # noqa: E402  (the station on the topology)
import live_talk_netns as lt  # noqa: E402  (the phones and what they saw)
from live_media import (CLK_TCK, CpuMeter, emit, monotonic_offset_s, packets, stat_ticks,  # noqa: E402
                        wall_minus_monotonic_ms)

sdk, tn = bn.sdk, lt.tn
WINDOW_S = float(os.environ.get("BELLCAM_BENCH_WINDOW_S", "10"))
CYCLES = int(os.environ.get("BELLCAM_BENCH_CYCLES", "3"))
SUB_PT = 96
BUDGET_KB = 32 * 1024
WATCH = "connect 30000\nlogin\nsend 1 6 0 0 0\nexpect 1 0 1\nawait %d 1 30000\nhold %%s\nsend 2 6 0 0 3\n" \
        "expect 2 0 1\nclose\n" % SUB_PT


def memory(pid):
    """The program's resident memory (kB) in total and by kind, and its
    thread count, from /proc/<pid>/status: anonymous (heap, stacks), file
    (code, libraries) and shared (the simulated board's device memory,
    memfd blocks)."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem", "Threads"):
                out[key] = int(value.split()[0])
    return out


def thread_ticks(pid):
    """Thread name -> CPU ticks of the program's threads of that name."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            out[name] = out.get(name, 0) + stat_ticks("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            pass  # the thread ended
    return out


class Window:
    """The program's CPU over a stretch of time, in total and by thread."""

    def __init__(self, pid):
        self.pid, self.meter, self.threads = pid, CpuMeter(pid), thread_ticks(pid)

    def end(self, top=5):
        """(% of one core for the process, for its P2P threads, and for its
        busiest threads by name)."""
        t0 = self.meter.t
        total = self.meter.pct()
        seconds = max(self.meter.t - t0, 1e-6)
        now = thread_ticks(self.pid)
        used = {n: now[n] - self.threads.get(n, 0) for n in now}
        busiest = sorted(used.items(), key=lambda kv: -kv[1])[:top]
        return (total, self.meter.last_sending,
                {n: round(100.0 * t / CLK_TCK / seconds, 1) for n, t in busiest if t > 0})


class Clocks:
    """Maps a frame's RTP time stamp to its capture time on the wall clock."""

    def __init__(self, root):
        self.wall_minus_board_ms = wall_minus_monotonic_ms() - 1000.0 * monotonic_offset_s(root)

    def capture_ms(self, ts, recv_ms):
        # The whole pts is the latest value at or before the receipt whose
        # low 32 bits are the time stamp.
        board_us = int((recv_ms - self.wall_minus_board_ms) * 1000.0)
        pts = board_us - ((board_us - ts) & 0xFFFFFFFF)
        return pts / 1000.0 + self.wall_minus_board_ms


def frames(media, pt=SUB_PT):
    """RTP time stamp -> (receipt of its last packet in ms, whole, key frame)."""
    out, last_seq = {}, None
    for r in packets(media):
        if r["pt"] != pt:
            continue
        gapless = last_seq is None or ((r["seq"] - last_seq) & 0xFFFF) == 1
        last_seq = r["seq"]
        recv, ok, done, key = out.get(r["ts"], (0, True, False, False))
        out[r["ts"]] = (max(recv, r["recv_ms"]), ok and gapless, done or r["marker"] == 1,
                        key or r["kind"] == 1)
    return {ts: (recv, ok and done, key) for ts, (recv, ok, done, key) in out.items()}


def watching(peers, go, n, tag):
    """n phones on the sub stream, each past its first pictures."""
    phones = [lt.launch(peers, "%s%d" % (tag, i), WATCH % go) for i in range(n)]
    for p, _ in phones:
        lt.wait_awaited(p, SUB_PT, 60)
    time.sleep(2.0)  # past the first key frame's catch-up
    return phones


def leave(phones, go):
    open(go, "w").close()
    return [tn.finish_phone(p)[0] for p, _ in phones]


def settle(st, pid):
    """Waits until the capture stopped (no encoder reported) and the
    sessions' threads ended; the program's memory then."""
    bn.wait(lambda: lt.encoders(st) == [], 30)
    time.sleep(3)
    return memory(pid)


def when(pred, timeout):
    """The wall-clock time at which pred first held, polled every 10 ms;
    None when it did not within the timeout."""
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return time.time()
        time.sleep(0.01)
    return None


def start_to_first_frame(peers, st):
    """Emits the figure; the program's memory once online, before any
    viewer (None when it did not come online)."""
    t0 = time.time()
    st.start()
    # The camera layer's start (the cloud backend's init) on the way.
    layer = when(lambda: any("kavo ipc init" in l for l in st.since(0)), 120)
    online = when(lambda: any("mqtt is online" in l for l in st.since(0)), 120)
    if online is None or layer is None:
        emit("bellcam_start_to_first_frame_ms", error="bellcam did not come online")
        return None
    password = when(lambda: [p for p in peers.get("camera")["passwords"] if p["accepted"]], 60) or time.time()
    go = os.path.join(sdk.WORK, "go-first")
    phone, media = lt.launch(peers, "first", WATCH % go)
    unwatched = memory(program_pid(st.proc.pid))
    lt.wait_awaited(phone, SUB_PT, 60)
    rc = leave([(phone, media)], go)[0]
    keys = sorted(recv for recv, whole, key in frames(media).values() if whole and key)
    first = keys[0] if keys else None
    emit("bellcam_start_to_first_frame_ms", ms=round(first - t0 * 1000.0) if first else None,
         camera_layer_init_ms=round((layer - t0) * 1000.0), online_ms=round((online - t0) * 1000.0),
         password_at_cloud_ms=round((password - t0) * 1000.0),
         online_to_frame_ms=round(first - online * 1000.0) if first else None, status=rc)
    return unwatched


def latencies(clocks, phones, w0, w1):
    """Glass-to-glass times of the whole frames received in the window, and
    the median step between the frames' time stamps (40000 us at 25 fps
    when the time stamp is the capture pts in microseconds)."""
    out, steps = [], []
    for _, media in phones:
        got = frames(media)
        for ts, (recv, whole, _) in got.items():
            if whole and w0 <= recv <= w1:
                out.append(recv - clocks.capture_ms(ts, recv))
        order = sorted(got, key=lambda ts: got[ts][0])
        steps += [(b - a) & 0xFFFFFFFF for a, b in zip(order, order[1:])]
    steps.sort()
    return out, steps[len(steps) // 2] if steps else None


def main():
    peers = bn.start_peers(max_seconds=1800)
    try:
        peers.post("fixture", {"p2p_config": dict(sdk.P2P, type=4)})
        stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # silent: host candidates only
        stun.bind((sdk.CLOUD_IP, 0))
        lt.HOST_ONLY["ices"] = [{"urls": "stun:%s:%d" % (sdk.CLOUD_IP, stun.getsockname()[1])}]
        st = bn.Station(peers)
        lt.online.dress(st)
        unwatched = start_to_first_frame(peers, st)
        if unwatched is None:
            return 1
        pid = program_pid(st.proc.pid)
        clocks = Clocks(st.root)
        rss = {0: settle(st, pid)}
        idle = Window(pid)
        time.sleep(WINDOW_S)
        cpu = {0: idle.end()}
        for n in (1, 2, 5):
            go = os.path.join(sdk.WORK, "go-w%d" % n)
            phones = watching(peers, go, n, "w%d-" % n)
            win = Window(pid)
            w0 = time.time() * 1000.0
            time.sleep(WINDOW_S)
            w1 = time.time() * 1000.0
            cpu[n] = win.end()
            rss[n] = memory(pid)
            rcs = leave(phones, go)
            if n in (1, 2):
                lat, step = latencies(clocks, phones, w0, w1)
                emit("bellcam_glass_to_glass_ms", lat, phones=n, stream="sub h264", ts_step_us=step,
                     failed=sum(1 for rc in rcs if rc != 0))
            settle(st, pid)
        emit("bellcam_cpu_pct", idle=cpu[0][0], phones_1=cpu[1][0], phones_2=cpu[2][0], phones_5=cpu[5][0],
             per_phone_after_first=round((cpu[5][0] - cpu[1][0]) / 4.0, 1),
             threads={"idle": cpu[0][2], "phones_1": cpu[1][2], "phones_2": cpu[2][2]})
        emit("bellcam_cpu_sending_pct", idle=cpu[0][1], phones_1=cpu[1][1], phones_2=cpu[2][1],
             phones_5=cpu[5][1], per_phone=round((cpu[5][1] - cpu[0][1]) / 5.0, 2), threads="p2p*, kavo_p2p*")
        after = [settle(st, pid)]
        for c in range(CYCLES):
            go = os.path.join(sdk.WORK, "go-c%d" % c)
            leave(watching(peers, go, 5, "c%d-" % c), go)
            after.append(settle(st, pid))
        emit("bellcam_rss_kb", phones=[0, 1, 2, 5], rss_kb=[rss[n]["VmRSS"] for n in (0, 1, 2, 5)],
             per_phone_kb=round((rss[5]["VmRSS"] - rss[1]["VmRSS"]) / 4.0, 1), budget_kb=BUDGET_KB,
             within_budget=max(r["VmRSS"] for r in rss.values()) <= BUDGET_KB,
             by_kind={n: rss[n] for n in (0, 1, 2, 5)}, before_any_viewer=unwatched,
             after_all_left_kb=[a["VmRSS"] for a in after], after_all_left=after, after_rounds_of_5=CYCLES,
             malloc_arena_max=os.environ.get("MALLOC_ARENA_MAX"))
        stun.close()
    finally:
        bn.finish(peers)
    return 0


def program_pid(pid):
    """The program's own process: `ip netns exec`, unshare and sh exec it
    in turn; where one of them forked, the first child named bellcam."""
    todo = [pid]
    while todo:
        p = todo.pop(0)
        try:
            if open("/proc/%d/comm" % p).read().strip() == "bellcam":
                return p
            todo += [int(k) for k in open("/proc/%d/task/%d/children" % (p, p)).read().split()]
        except OSError:
            pass
    return pid


if __name__ == "__main__":
    sys.exit(main())
