#!/usr/bin/env python3
"""The demo's cloud: mosquitto and tools/cloudsim with the door station's
device record, in the cloud namespace that scripts/demo made (the peers of
the door station's namespace checks, tests/app/cloud/bellcam_netns.py).

  usage: demo_cloud.py --root DIR --state FILE --stun HOST:PORT --turn-user U --turn-password P

Gives the board root its credentials (keystore/kxuuid) and the cloud's
address and root certificate (sim/cloud), pairs it with the cloud as the
checks do (once per root: bellcam, named by BELLCAM, runs on the fresh root
while the phone app's LAN side sends it the user-bind frame with the
pairing token, until it is online), writes FILE (JSON: "cloud" the
stand-in's plain HTTP address the phones use, "dev_id") once both servers
listen and the root is paired, says when the door station comes online,
and runs until SIGTERM or SIGINT, then stops both servers by their pids.
Run by scripts/demo with the environment of the namespace checks
(CLOUDSIM, DEV_NS, DEV_IP, CLOUD_IP, CA, CERT, KEY, BELLCAM)."""
import argparse
import json
import os
import shutil
import signal
import sys
import threading

HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(HERE, "tests", "app", "cloud"))
import bellcam_netns as station  # noqa: E402

cloud = station.sdk

# The demo runs until Ctrl-C; the stand-in's own limit is a day.
MAX_SECONDS = 86400


def give_root(root, peers):
    keys = os.path.join(root, "keystore")
    os.makedirs(keys, exist_ok=True)
    path = os.path.join(keys, "kxuuid")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("uuid=%s\nauthkey=%s\npid=%s\n" % (cloud.UUID, cloud.AUTH_KEY, cloud.PK))
    os.chmod(path, 0o600)
    with open(os.path.join(root, "sim", "cloud"), "w") as f:
        f.write("doc_url=%s\nroot_ca=%s\n" % (peers.doc_url, cloud.CA))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--stun", required=True)
    ap.add_argument("--turn-user", required=True)
    ap.add_argument("--turn-password", required=True)
    a = ap.parse_args()
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    peers = station.start_peers(max_seconds=MAX_SECONDS)
    try:
        # Sessions are signalled over MQTT; the phones get coturn's STUN and TURN.
        peers.post("fixture", {"p2p_config": dict(cloud.P2P, type=4),
                               "app_tokens": {"ices": [
                                   {"urls": "stun:" + a.stun},
                                   {"urls": "turn:" + a.stun, "username": a.turn_user,
                                    "credential": a.turn_password}]}})
        give_root(a.root, peers)
        station.Station(peers, root=a.root, card=False)
        part = a.state + ".part"
        with open(part, "w") as f:
            json.dump({"cloud": peers.ctl[:-len("/_ctl/")], "dev_id": cloud.DEV_ID}, f)
        os.replace(part, a.state)
        # Each start of the door station connects anew (the pairing did once).
        seen = cloud.device_connects(peers)
        while not done.wait(0.5):
            now = cloud.device_connects(peers)
            if now > seen:
                print("demo: the door station connected to the broker", flush=True)
            seen = now
    finally:
        peers.stop()
        shutil.rmtree(cloud.WORK, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
