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

Environment (besides that of ipc_sdk_netns): BELLCAM (the program),
IPC_SDK (the SDK driver, used once per fresh root to pair it with the cloud
when the program itself has no pairing path), BELLCAM_SOURCE_DIR.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("BELLCAM_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "../../..")))
sys.path.insert(0, os.path.join(SRC, "tests", "kavo_ipc_sdk"))
sys.path.insert(0, os.path.join(SRC, "tests", "app", "net"))
os.environ.setdefault("IPC_SDK", "")
import ipc_sdk_netns as sdk  # noqa: E402  (the topology's peers and fixture)
import board_net  # noqa: E402  (the station's supplicant peer)

BELLCAM = os.environ.get("BELLCAM", "")
check, wait = sdk.check, sdk.wait
failures = sdk.failures
stations = []  # every program run, for the scan of their output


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
        self.peers = peers
        self.root = root or self.make_root(credentials, uuid, auth_key, pid)
        self.card = os.path.join(sdk.WORK, os.path.basename(self.root) + ".card") if card else None
        if card and not os.path.exists(self.card):
            make_card(self.card)
        if pair and credentials and not os.path.exists(os.path.join(self.root, ".paired")):
            self.pair()
        super().__init__()
        self.proc = None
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
        """Pairs the fresh root with the cloud as the phone app would (the
        pairing token handed over in the door station's start mode), through
        the SDK driver, then stops it: the program starts on an activated
        root."""
        dev = sdk.Device(self.root, mode=0, token=None)
        dev.wait_json(0, "cmd", "start")
        dev.cmd('direct 0 {"s":"wired","p":"x12345678","t":"%s"}' % sdk.TOKEN)
        ok = wait(lambda: [o for o in dev.json_since(0, "cb", "net_status") if o["code"] == 11], 60)
        dev.quit()
        if not ok:
            raise SystemExit("FAIL: the root could not be paired with the cloud")
        open(os.path.join(self.root, ".paired"), "w").close()

    def path(self, p):
        return self.root + p

    def read(self, p):
        try:
            with open(self.path(p), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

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
    program's output, the SDK driver's and cloudsim's log uploads. The
    UUID and product key may appear only masked."""
    outputs = [l for s in stations for l in s.since(0)] + [l for d in sdk.devices for l in d.since(0)]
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
