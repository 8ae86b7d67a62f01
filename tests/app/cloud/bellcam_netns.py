#!/usr/bin/env python3
"""The door station program on the cloud test topology, for the checks that
drive it from outside.

Runs inside the cloud namespace of tests/kavo_ipc_sdk/camera_netns_test.sh
(mosquitto and tools/cloudsim here, started through ipc_sdk_netns.Peers).
`Station` lays out a board root with scripts/mkroot, provisions the
credential store, the cloud address and the supplicant peer
(tests/app/net/board_net.py), makes a card image (FAT, or ext4 where the kernel has no FAT) and runs
build/app/bellcam in the device namespace inside a private mount namespace
with the card mounted at <root>/mnt/sdcard (as the card tests do). The
program's output is collected line by line for the checks and for the scan
of secrets.

A fresh root is paired once as the owner's phone app pairs a wired door
station: bellcam starts on the unactivated root, which brings up the LAN
control protocol (TCP 6668); `LanPhone`, the phone app's side of that
protocol (tests/kavo_iot_sdk/lan_peer.py) in this namespace, the device's
neighbour on eth0, sends the user-bind frame with the pairing token; the
device activates with the cloud stand-in and comes online over MQTT, and
the program is stopped again.

Environment (besides that of ipc_sdk_netns): BELLCAM (the program), DEV_IP
(the device's eth0 address), BELLCAM_SOURCE_DIR.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("BELLCAM_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "../../..")))
sys.path.insert(0, os.path.join(SRC, "tests", "kavo_ipc_sdk"))
sys.path.insert(0, os.path.join(SRC, "tests", "app", "net"))
import ipc_sdk_netns as sdk  # noqa: E402  (the topology's peers and fixture)
import board_net  # noqa: E402  (the station's supplicant peer)

BELLCAM = os.environ.get("BELLCAM", "")
DEV_IP = os.environ.get("DEV_IP", "")
LAN_PEER = os.path.join(SRC, "tests", "kavo_iot_sdk", "lan_peer.py")
# The LAN key seeds the phone app shares with the door station (the
# defaults of kavo_iot_sdk/kavo_cloud/lan_seeds.cpp).
LAN_SEEDS = (("pre", b"bellcam.lan.pre0"), ("disc", b"bellcam.lan.disc"), ("ap", b"bellcam.ap.cfg.0"))
FRM_HEARTBEAT, FRM_USER_BIND_REQ = 9, 12
# Logged once the cloud backend started the SDK, and with it the LAN protocol.
SDK_STARTED = "kavo_app_init_sdk s_mqtt_status="
check, wait = sdk.check, sdk.wait
failures = sdk.failures
stations = []  # every program run, for the scan of their output


class LanPhone:
    """The owner's phone app on the door station's LAN: the LAN protocol's
    client (tests/kavo_iot_sdk/lan_peer.py) in this namespace, which is the
    device's neighbour on eth0; stopped by its pid."""

    def __init__(self, dev_ip=None):
        dev_ip = dev_ip or DEV_IP
        if not dev_ip:
            raise SystemExit("FAIL: DEV_IP (the door station's eth0 address) is not set")
        argv = ["python3", LAN_PEER, "--dev", dev_ip, "--lckey", sdk.LOCAL_KEY]
        for name, seed in LAN_SEEDS:
            argv += ["--" + name, seed.hex()]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.conns = 0
        if "ready" not in self.proc.stdout.readline():
            self.stop()
            raise SystemExit("FAIL: the LAN client did not start (python3-cryptography?)")

    def ask(self, **req):
        """One request to the client, its answer (every operation of the
        client ends within its own time limit)."""
        try:
            self.proc.stdin.write(json.dumps(req) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        except OSError as e:
            return {"error": str(e)}
        return json.loads(line) if line else {"error": "the LAN client ended"}

    def connect(self):
        """A new connection to the device's TCP 6668; its id, or None."""
        self.conns += 1
        return self.conns if self.ask(op="connect", id=self.conns).get("ok") else None

    def request(self, cid, ftype, text, enc="pre", seq=1, timeout=15):
        """Sends one client frame (payload under the key named by enc) and
        returns the device's reply of the same type (its text read with the
        pre-activation key), or what ended the wait."""
        frame = self.ask(op="frame", seq=seq, type=ftype, text=text, enc=enc)
        if "hex" not in frame:
            return frame
        sent = self.ask(op="send", id=cid, hex=frame["hex"])
        if not sent.get("ok"):
            return sent
        end = time.monotonic() + timeout
        while True:
            reply = self.ask(op="recv", id=cid, timeout=max(0.1, end - time.monotonic()), key="pre")
            if reply.get("type") == ftype or "type" not in reply:
                return reply

    def close(self, cid):
        self.ask(op="close", id=cid)

    def bind(self, token):
        """The user-bind frame with the pairing token on a connection of its
        own, as the phone app sends it to a door station that is not
        activated; the reply."""
        cid = self.connect()
        if cid is None:
            return {"error": "no connection to the door station's TCP 6668"}
        try:
            return self.request(cid, FRM_USER_BIND_REQ, json.dumps({"token": token}))
        finally:
            self.close(cid)

    def discovery(self, timeout=8):
        """The next discovery broadcast heard on UDP 6667."""
        return self.ask(op="disc", timeout=timeout)

    def stop(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_peers(max_seconds=300, dps=()):
    """mosquitto and cloudsim in this (the cloud) namespace; dps: more data
    points of the device's schema."""
    return sdk.Peers(max_seconds=max_seconds, dps=dps)


def stop_broker(peers):
    """Stops mosquitto by its pid."""
    mq = peers.procs[0]
    mq.terminate()
    try:
        mq.wait(10)
    except subprocess.TimeoutExpired:
        mq.kill()
        mq.wait()


def start_broker(peers):
    """Starts mosquitto again with the same configuration; true once it
    listens."""
    n = open(peers.mq_log).read().count("Opening ipv4 listen socket")
    pr = subprocess.Popen(["mosquitto", "-c", os.path.join(sdk.WORK, "mosquitto.conf")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peers.procs[0] = pr
    return wait(lambda: open(peers.mq_log).read().count("Opening ipv4 listen socket") > n, 10)


def card_fs():
    """The card's file system: FAT where the kernel has it, else ext4 (the
    door station mounts what the card carries)."""
    with open("/proc/filesystems") as f:
        return "vfat" if "vfat" in f.read() else "ext4"


def make_card(path, mb=64):
    with open(path, "wb") as f:
        f.truncate(mb << 20)
    argv = (["mkfs.vfat", "-n", "SDCARD", path] if card_fs() == "vfat"
            else ["mkfs.ext4", "-q", "-F", "-L", "SDCARD", path])
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Station(sdk.OutputLines):
    """One bellcam run on a board root of its own (or a given one)."""

    def __init__(self, peers, root=None, credentials=True, card=True, pair=True,
                 uuid=sdk.UUID, auth_key=sdk.AUTH_KEY, pid=sdk.PK):
        super().__init__()
        self.proc = None
        self.peers = peers
        self.root = root or self.make_root(credentials, uuid, auth_key, pid)
        self.card = os.path.join(sdk.WORK, os.path.basename(self.root) + ".card") if card else None
        if card and not os.path.exists(self.card):
            make_card(self.card)
        if pair and credentials and not os.path.exists(os.path.join(self.root, ".paired")):
            self.pair()
        stations.append(self)

    def make_root(self, credentials, uuid, auth_key, pid):
        root = tempfile.mkdtemp(prefix="station-", dir=sdk.WORK)
        subprocess.run([os.path.join(SRC, "scripts", "mkroot"), root], check=True,
                       stdout=subprocess.DEVNULL)
        if credentials:
            path = os.path.join(root, "keystore", "kxuuid")
            with open(path, "w") as f:
                f.write("uuid=%s\nauthkey=%s\npid=%s\n" % (uuid, auth_key, pid))
            os.chmod(path, 0o600)
        with open(os.path.join(root, "sim", "cloud"), "w") as f:
            f.write("doc_url=%s\nroot_ca=%s\n" % (self.peers.doc_url, sdk.CA))
        # The station interface wlan0 of the device namespace answers as a
        # supplicant whose scans report a network.
        board_net.supplicant_peer(root, root)
        return root

    def pair(self):
        """Pairs the fresh root with the cloud as the owner's phone app pairs
        a wired door station: bellcam runs on the unactivated root until its
        LAN protocol serves, the phone on the LAN sends the user-bind frame
        with the pairing token, and once the device activated, came online
        over MQTT and saved cloud_cfg 1 (as a paired door station keeps it)
        the program stops; it starts again on an activated root. The
        pairing run's output is scanned with the others."""
        run = Station(self.peers, root=self.root, card=self.card is not None, pair=False)
        reply, online = {}, False
        run.start()
        try:
            if run.wait_text(SDK_STARTED, 0, 120):
                phone = LanPhone()
                try:
                    reply = phone.bind(sdk.TOKEN)
                finally:
                    phone.stop()
                online = (reply.get("ret") == 0 and run.wait_online(0, 120) and
                          wait(lambda: run.cloud_cfg() == "1", 30))
        finally:
            run.stop()
        if not online:
            raise SystemExit("FAIL: the root could not be paired with the cloud over the LAN "
                             "(bind reply %s, cloud_cfg %s)" % (reply, run.cloud_cfg()))
        open(os.path.join(self.root, ".paired"), "w").close()

    def path(self, p):
        return self.root + p

    def read(self, p):
        try:
            with open(self.path(p), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def cloud_cfg(self):
        """cloud_cfg of the saved configuration (None when not saved)."""
        m = re.search(r"^cloud_cfg\s*=\s*(\d+)", self.read("/mnt/UDISK/config.cfg"), re.M)
        return m.group(1) if m else None

    def start(self):
        wire = os.path.join(os.path.dirname(os.path.dirname(BELLCAM)), "bin", "simcard_wire")
        alsa = subprocess.run([wire, self.path("/sim")], check=True, capture_output=True,
                              text=True).stdout.strip()
        env = dict(os.environ, BELLCAM_ROOT=self.root, ALSA_CONFIG_PATH=alsa)
        if self.card:
            inner = ['unshare', '-m', '--propagation', 'private', 'sh', '-c',
                     'mount -o loop "$0" "$1/mnt/sdcard" && exec "$2"', self.card, self.root,
                     BELLCAM]
        else:
            inner = [BELLCAM]
        argv = ["ip", "netns", "exec", sdk.DEV_NS] + inner
        self.proc = subprocess.Popen(argv, env=env, cwd=self.root, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.follow(self.proc)
        return self

    def wait_text(self, text, mark=0, timeout=30):
        return wait(lambda: any(text in l for l in self.since(mark)), timeout)

    def wait_online(self, mark=0, timeout=60):
        return self.wait_text("mqtt is online", mark, timeout)

    def stop(self, limit=20):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def scan_secrets(peers, extra=None, masked_ok=("uuid", "product key")):
    """Checks that no fixture secret reached any log of the run: the
    program's output (the pairing runs' too) and cloudsim's log uploads.
    The UUID and product key may appear only masked."""
    outputs = [l for s in stations for l in s.since(0)]
    secrets = dict(sdk.SECRETS)
    secrets.update(extra or {})
    uploads = [str(e.get("body", {})) for e in peers.get("requests")
               if "log" in e.get("query", {}).get("a", "")]
    for where, text in (("program output", "\n".join(outputs)), ("log uploads", "\n".join(uploads))):
        found = [name for name, s in secrets.items() if s in text]
        check(not found, "no fixture secret in the %s (%s)" % (where, found))


def finish(peers):
    """Stops every station and the peers (the stations' output kept in
    $BELLCAM_KEEP when a check failed) and removes the run's folder with
    its roots and cards; the run's exit status."""
    for s in stations:
        s.stop()
    if failures and os.environ.get("BELLCAM_KEEP"):
        with open(os.environ["BELLCAM_KEEP"], "w") as f:
            f.write("\n".join(l for s in stations for l in s.since(0)))
    peers.stop()
    shutil.rmtree(sdk.WORK, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0
