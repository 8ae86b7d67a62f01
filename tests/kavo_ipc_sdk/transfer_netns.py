#!/usr/bin/env python3
"""Phones reach the door station's P2P transfer layer through the cloud.

Runs inside the cloud namespace of camera_netns_test.sh, on the peers of
the camera SDK's namespace check (mosquitto and tools/cloudsim here, the
driver build/bin/ipc_sdk --p2p in the device namespace). The test phone
(build/bin/testphone) runs here as the phone app; its signalling goes to
the device as MQTT protocol 302 published by the cloud stand-in, and the
device's protocol-302 publications, as the stand-in decoded them, go back
to the phone. The phone logs in with the password the device reported to
the cloud. Exit status 1 when any case failed.
"""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

import ipc_sdk_netns as base

PHONE = os.environ["TESTPHONE"]
phone_logs = []  # every phone's output and log, for the scan for secrets


class P2PDevice(base.Device):
    """The driver with the transfer layer started once online."""

    def __init__(self, root):
        argv = ["ip", "netns", "exec", base.DEV_NS, base.DRIVER, "--root", root, "--mode", "2",
                "--token", base.TOKEN, "--p2p"]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = []
        self.lock = threading.Lock()
        base.devices.append(self)
        threading.Thread(target=self.read, daemon=True).start()


def signalling_of(entry):
    """The signalling text of a device's protocol-302 publication, or None."""
    try:
        body = json.loads(entry.get("text", ""))
    except ValueError:
        return None
    if not isinstance(body, dict) or body.get("protocol") != 302:
        return None
    data = body.get("data")
    if isinstance(data, str):
        return data
    return json.dumps(data, separators=(",", ":")) if data is not None else None


class Relay:
    """Carries one phone's signalling through the cloud stand-in."""

    def __init__(self, peers, pipe, moto_id=None):
        self.peers, self.pipe, self.stop, self.moto_id = peers, pipe, False, moto_id
        # The moto route: the cloud names a moto id in the header of what it
        # passes on, and the device answers on that moto's topic.
        self.topic = "/av/moto/%s/d/" % moto_id if moto_id else "smart/device/out/"
        self.seen = len(peers.received(self.topic))
        self.out_before = len(peers.received("smart/device/out/"))
        self.to_device = 0
        self.from_device = 0
        self.threads = [threading.Thread(target=f, daemon=True) for f in (self.up, self.down)]
        for t in self.threads:
            t.start()

    def up(self):
        taken, partial = 0, ""
        path = os.path.join(self.pipe, "phone.sig")
        while not self.stop:
            if os.path.exists(path):
                with open(path) as f:
                    f.seek(taken)
                    chunk = f.read()
                taken += len(chunk.encode())
                partial += chunk
            while "\n" in partial:
                line, partial = partial.split("\n", 1)
                if line:
                    msg = json.loads(line)
                    if self.moto_id:
                        msg.setdefault("header", {})["moto_id"] = self.moto_id
                    self.peers.publish(302, msg)
                    self.to_device += 1
            time.sleep(0.05)

    def down(self):
        while not self.stop:
            got = self.peers.received(self.topic)
            for e in got[self.seen:]:
                text = signalling_of(e)
                if text:
                    with open(os.path.join(self.pipe, "device.sig"), "a") as f:
                        f.write(text + "\n")
                    self.from_device += 1
            self.seen = len(got)
            time.sleep(0.1)

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join()

    def answers_on_device_topic(self):
        """The device's protocol-302 publications on its own topic since the start."""
        got = self.peers.received("smart/device/out/")[self.out_before:]
        return sum(1 for e in got if signalling_of(e))


def run_phone(peers, password, script, name, moto_id=None, extra=()):
    pipe = os.path.join(base.WORK, "phone-" + name)
    os.makedirs(pipe)
    stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # silent: host candidates only
    stun.bind((base.CLOUD_IP, 0))
    with open(os.path.join(pipe, "login.json"), "w") as f:
        json.dump({"user": "admin", "password": password, "local_key": base.LOCAL_KEY,
                   "ices": [{"urls": "stun:%s:%d" % (base.CLOUD_IP, stun.getsockname()[1])}]}, f)
    open(os.path.join(pipe, "device.sig"), "w").close()
    with open(os.path.join(pipe, "script"), "w") as f:
        f.write(script)
    relay = Relay(peers, pipe, moto_id)
    r = subprocess.run([PHONE, "--pipe", pipe, "--dev", base.DEV_ID, "--script",
                        os.path.join(pipe, "script")] + list(extra), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    relay.close()
    stun.close()
    out = r.stdout.decode()
    print(out, end="", flush=True)
    phone_logs.append(out + r.stderr.decode())
    return r.returncode, out, r.stderr.decode(), relay


def main():
    peers = base.Peers()
    status = 0
    try:
        # P2P type 4: sessions are signalled over MQTT.
        peers.post("fixture", {"p2p_config": dict(base.P2P, type=4)})
        root = base.make_root("p2p", peers)
        dev = P2PDevice(root)
        inited = dev.wait_json(0, "cmd", "p2p_init", 1, 90)
        base.check(bool(inited) and inited[0].get("ret") == 0, "the transfer layer starts once online")
        pws = [p for p in peers.get("camera")["passwords"] if p.get("accepted")]
        base.check(bool(pws), "the device reported its P2P password")
        password = pws[-1]["password"] if pws else ""
        rc, out, err, relay = run_phone(peers, password,
                                        "connect 30000\nlogin\nsend 1 10 0\nexpect 1 65537\n"
                                        "send 2 1 0 5\nexpect 2 5 7\nsend 3 6 0 0 0\nexpect 3 0 1\n"
                                        "close\n", "good")
        base.check(rc == 0, "a phone logs in through the cloud and the command channel answers")
        base.check(relay.to_device > 0 and relay.from_device > 0,
                   "signalling crossed the cloud both ways, the device's answers as protocol-302 "
                   "publications the stand-in decoded (%d up, %d down)" %
                   (relay.to_device, relay.from_device))
        rc, out, err, _ = run_phone(peers, "ad000000", "connect 30000\nlogin\nclosed 5\n", "bad")
        base.check(rc == 0, "a wrong password is refused with close reason 5")
        def p2p_seqs():
            return [str(e.get("text")) for e in peers.received("log/log_seq/")
                    if str(e.get("text")).startswith("p2p_mod")]
        seqs = base.wait(lambda: len(p2p_seqs()) >= 2 and p2p_seqs(), 20) or []
        base.check(any(re.search(r"\b42:\d+\]", t) for t in seqs) and
                   any(re.search(r"\[17:\d+\]", t) for t in seqs),
                   "the connection log's slot reset (42) and failed login (17) reach the cloud "
                   "as log sequences (%s)" % seqs)
        rc, out, err, relay = run_phone(peers, password, "connect 30000\nlogin\nsend 1 10 0\n"
                                        "expect 1 65537\nclose\n", "moto", moto_id="motoA1")
        base.check(rc == 0 and relay.from_device > 0,
                   "with a moto id the answers arrive on /av/moto/motoA1/d/<devId> (%d)" %
                   relay.from_device)
        base.check(relay.answers_on_device_topic() == 0,
                   "with a moto id nothing of the session goes to the device's own topic")
        events = [json.loads(l) for l in dev.lines if l.startswith("{\"event\":\"p2p\"")]
        base.check(any(e.get("id") == 18 for e in events) and any(e.get("id") == 0 for e in events),
                   "the driver saw the query and the video start")
        secrets = [password, base.LOCAL_KEY]
        texts = "\n".join(dev.lines + phone_logs) + json.dumps(peers.get("mqtt_received"))
        base.check(all(s and s not in texts for s in secrets),
                   "neither the password nor the local key reaches the device's or the phones' "
                   "output or MQTT")
        dev.quit()
    finally:
        peers.stop()
    if base.failures:
        print("FAILED: %d" % len(base.failures))
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
