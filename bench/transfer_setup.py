#!/usr/bin/env python3
"""Session set-up time and command round trip of phones at the door station.

Runs inside the cloud namespace of tests/kavo_ipc_sdk/camera_netns_test.sh
on the peers of the phones' namespace check (transfer_netns.py): the driver
with --p2p in the device namespace, the test phone in its own. Figures, one
JSON line each:
  * transfer_setup_ms per route (host candidates, TURN through coturn with
    the direct path cut, the TCP relay alone): from the phone's
    kavo_p2p_rtc_connect call to the first reply after its login, p50 and
    p99 over TRANSFER_BENCH_RUNS sessions (default 20); the connect's own
    time as the phone reports it, the rest as the gap between its output
    lines;
  * transfer_cmd_rtt_ms: command 10 sent and answered, one after the other
    on one session over host candidates, p50 and p99 of the gaps between the
    replies;
  * transfer_rss_kb: the driver's resident memory with 0 to 5 phones logged
    in and holding their sessions, and the growth per phone.
"""

import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "kavo_ipc_sdk"))
import ipc_sdk_netns as base  # noqa: E402
import transfer_netns as t  # noqa: E402

RUNS = int(os.environ.get("TRANSFER_BENCH_RUNS", "20"))
RTTS = 200


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))] if v else None


def timed_lines(peers, script, name, tokens):
    """The phone's output lines with the time each arrived, and its status."""
    proc, out_path, _ = t.launch_phone(peers, script, name, tokens=tokens)
    lines, seen = [], 0
    while True:
        done = proc.poll() is not None
        with open(out_path) as f:
            text = f.read()
        now = time.monotonic()
        for line in text.splitlines()[seen:]:
            lines.append((now, json.loads(line) if line.startswith("{") else {}))
        seen = len(text.splitlines())
        if done:
            return lines, proc.returncode
        time.sleep(0.002)


def setup_ms(lines):
    t_conn = next((ts, e) for ts, e in lines if e.get("event") == "connect")
    t_reply = next(ts for ts, e in lines if e.get("event") == "reply")
    return t_conn[1]["ms"] + (t_reply - t_conn[0]) * 1000.0


def emit(figure, values, **kw):
    print(json.dumps(dict(figure=figure, n=len(values), p50=round(percentile(values, 50), 1),
                          p99=round(percentile(values, 99), 1), **kw)), flush=True)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def memory_per_phone(peers, dev, tokens):
    """The driver's RSS as one phone after another logs in and holds on."""
    go = os.path.join(base.WORK, "rss-go")
    held, rss = [], [rss_kb(dev.proc.pid)]
    for i in range(5):
        p = t.launch_phone(peers, "connect 30000\nlogin\nsend 1 10 0\nexpect 1 65537\nhold %s\n"
                           "close\n" % go, "rss%d" % i, tokens=tokens)
        held.append(p)
        base.wait(lambda: '"reply"' in open(p[1]).read() or p[0].poll() is not None, 30)
        time.sleep(0.5)  # the session's buffers and threads settle
        rss.append(rss_kb(dev.proc.pid))
    open(go, "w").close()
    for p in held:
        t.finish_phone(p)
    print(json.dumps({"figure": "transfer_rss_kb", "phones": list(range(6)), "rss_kb": rss,
                      "per_phone_kb": round((rss[-1] - rss[0]) / 5.0, 1)}), flush=True)


def main():
    peers = base.Peers()
    try:
        dev = t.start_device(peers)
        stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # silent: host candidates only
        stun.bind((base.CLOUD_IP, 0))
        host_only = {"ices": [{"urls": "stun:%s:%d" % (base.CLOUD_IP, stun.getsockname()[1])}]}
        script = "connect 30000\nlogin\nsend 1 10 0\nexpect 1 65537\nclose\n"
        routes = [("host", "", lambda i: host_only), ("turn", t.CUT, lambda i: t.turn_tokens()),
                  ("tcp_relay", t.CUT, lambda i: t.tcp_tokens("rs-bench-%d-%d" % (os.getpid(), i)))]
        for route, rules, tokens in routes:
            t.nft(rules)
            got = []
            for i in range(RUNS):
                lines, rc = timed_lines(peers, script, "%s%d" % (route, i), tokens(i))
                if rc == 0:
                    got.append(setup_ms(lines))
            emit("transfer_setup_ms", got, route=route, failed=RUNS - len(got))
        t.nft("")
        rtt_script = "connect 30000\nlogin\n" + "".join(
            "send %d 10 0\nexpect %d 65537\n" % (i, i) for i in range(1, RTTS + 1)) + "close\n"
        lines, rc = timed_lines(peers, rtt_script, "rtt", host_only)
        stamps = [ts for ts, e in lines if e.get("event") == "reply"]
        emit("transfer_cmd_rtt_ms", [(b - a) * 1000.0 for a, b in zip(stamps, stamps[1:])],
             route="host", status=rc)
        memory_per_phone(peers, dev, host_only)
        stun.close()
    finally:
        peers.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
