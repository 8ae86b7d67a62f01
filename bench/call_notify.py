#!/usr/bin/env python3
"""Call key to phone figures: from a press of the door station's call key
to data point 154 (the snapshot's URL) and to data point 185 (the
notification) at the cloud stand-in, p50 and p99 over CALL_BENCH_PRESSES
presses (20), one JSON line per figure. The ring lasts 1 s, so each call
ends on its own before the next press. Runs in the namespaces of
tests/kavo_ipc_sdk/camera_netns_test.sh (bench/call_notify.sh)."""

import json
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app", "cloud"))
import call_notify_netns as cn  # noqa: E402

bn, sdk, wait = cn.bn, cn.sdk, cn.wait
PRESSES = int(os.environ.get("CALL_BENCH_PRESSES", "20"))


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))] if v else None


def emit(figure, values):
    print(json.dumps(dict(figure=figure, n=len(values), unit="ms",
                          p50=round(percentile(values, 50), 1) if values else None,
                          p99=round(percentile(values, 99), 1) if values else None)), flush=True)


def arrival(peers, press, dp):
    """The stand-in's receipt time of the press's first message on dp."""
    got = wait(lambda: [e for e in cn.mqtt_since(peers, press.mq) if dp in e.get("raw_dps", {})], 30)
    return got[0]["time"] if got else None


def main():
    peers = bn.start_peers(max_seconds=1800, dps=cn.NOTIFY_DPS)
    to154, to185 = [], []
    try:
        cn.use_store(peers, "s3")
        # The factory configuration with a ring of 1 s.
        st = bn.Station(peers)
        with open(st.path("/usr/res/config/config.cfg")) as f:
            text = re.sub(r"^ring_time\s*=.*$", "ring_time=1", f.read(), flags=re.M)
        with open(st.path("/mnt/UDISK/config.cfg"), "w") as f:
            f.write(text)
        st.start()
        if not (st.wait_online(0, 90) and st.wait_text("upload skill...", 0, 30)):
            print("the station did not come online:\n" + "\n".join(st.since(0)[-40:]), file=sys.stderr)
            return 1
        for _ in range(PRESSES):
            at = time.time()
            press = cn.Press(st, peers)
            for dp, out in (("154", to154), ("185", to185)):
                t = arrival(peers, press, dp)
                if t is not None:
                    out.append((t - at) * 1000.0)
            # The call ends by its own timeout before the next press.
            if not (press.job_done() and st.wait_text("Phone timeout", press.out, 30)):
                print("the call did not end", file=sys.stderr)
                break
        emit("call_key_to_dp154_ms", to154)
        emit("call_key_to_dp185_ms", to185)
    finally:
        for s in bn.stations:
            s.stop()
        peers.stop()
        shutil.rmtree(sdk.WORK, ignore_errors=True)
    return 0 if len(to154) == PRESSES and len(to185) == PRESSES else 1


if __name__ == "__main__":
    sys.exit(main())
