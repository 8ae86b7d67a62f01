#!/usr/bin/env python3
"""Acceptance checks of the door station's start-up: the built bellcam runs on
a fresh simulated board root (scripts/mkroot) with the service placeholders;
boot flags, staged images, the watchdog, a call from the key device and the
clean stop are judged by the board's files, the program's output and what
the simulated speaker played. Each run has the board's network: eth0 and
wlan0 in a network namespace of its own (tests/app/net/board_net.py), where
the root's supplicant comes up on wlan0 as on the board."""
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import math
import wave

SRC = os.environ.get("BELLCAM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../.."))
BIN = os.path.join(os.environ.get("BELLCAM_BINARY_DIR", os.path.join(SRC, "build")), "app", "bellcam")
sys.path.insert(0, os.path.join(SRC, "tests", "app", "net"))
import board_net  # noqa: E402  (the board's links in a namespace of their own)

# Bound on a start-up that hangs: the checks wait for what reaches the
# speaker and the output, not for a time.
START_LIMIT = 60.0
BANNER = [
    "******************************************************",
    "****************** Update success ********************",
    "****** Remove TF card to enter the new system!  ******",
    "******************************************************",
]
failures = []
TONES = {"boot.mp3": 350, "di.mp3": 450, "Rings_01.mp3": 550, "cloud_fail_eng.mp3": 1750,
         "cloud_cfg_eng.mp3": 1850, "unlock_eng.mp3": 1650}
AMPLITUDE = 8000


def write_tone(path, hz, seconds, rate=8000):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    n = int(rate * seconds)
    pcm = b"".join(struct.pack("<h", int(round(AMPLITUDE * math.sin(2 * math.pi * hz * i / rate))))
                   for i in range(n))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm)


def tone_stretch(samples, hz, rate=8000, win=400):
    """Seconds of `samples` whose strongest tone among TONES is `hz`, and
    the RMS of the last such window against the written tone's."""
    def power(at, f):
        c = 2 * math.cos(2 * math.pi * f / rate)
        a = b = 0.0
        for x in samples[at:at + win]:
            a, b = x + c * a - b, a
        return a * a + b * b - c * a * b
    seconds, level = 0.0, -1.0
    for at in range(0, len(samples) - win + 1, win):
        rms = math.sqrt(sum(x * x for x in samples[at:at + win]) / win)
        if rms < 200:
            continue
        if max(TONES.values(), key=lambda f: power(at, f)) == hz:
            seconds += win / rate
            level = rms / (AMPLITUDE / math.sqrt(2))
    return seconds, level


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Board:
    def __init__(self, out_outside=False):
        self.root = tempfile.mkdtemp(prefix="bellcam-accept-")
        self.outdir = tempfile.mkdtemp(prefix="bellcam-accept-out-") if out_outside else None
        subprocess.run([os.path.join(SRC, "scripts", "mkroot"), self.root], check=True,
                       stdout=subprocess.DEVNULL)
        # Each sound is a tone of its own, so the speaker tells which played;
        # the decoder plug-ins are this build's.
        for f, hz in TONES.items():
            write_tone(self.path("/usr/res/sounds/" + f), hz, 0.5)
        plugins = os.path.join(os.path.dirname(os.path.dirname(BIN)), "adec_plugins")
        os.makedirs(self.path("/usr/lib/adec"), exist_ok=True)
        for so in os.listdir(plugins) if os.path.isdir(plugins) else []:
            if so.endswith(".so"):
                os.symlink(os.path.join(plugins, so), self.path("/usr/lib/adec/" + so))
        self.proc = None
        self.net = None
        self.out_path = os.path.join(self.outdir or self.root, "stdout.txt")

    def path(self, p):
        return self.root + p

    def write(self, p, text):
        os.makedirs(os.path.dirname(self.path(p)), exist_ok=True)
        with open(self.path(p), "w") as f:
            f.write(text)

    def read(self, p):
        try:
            with open(self.path(p), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def net_log(self):
        """The commands that reached the supplicant peer."""
        return os.path.join(self.outdir or self.root, "supplicant.log")

    def network(self, argv):
        """`argv` run with the board's network (made on first use)."""
        if self.net is None:
            self.net = board_net.BoardNet(self.outdir or self.root)
            board_net.supplicant_peer(self.root, os.path.dirname(self.net_log()))
        return self.net.wrap(argv)

    def start(self, wrapper=None):
        env = dict(os.environ, BELLCAM_ROOT=self.root, ALSA_CONFIG_PATH=self.sound_card())
        cmd = self.network((wrapper or []) + [BIN])
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen(cmd, env=env, stdout=self.out, stderr=subprocess.STDOUT,
                                     cwd=self.root)

    def sound_card(self):
        """Wires the simulated sound card (our ALSA plugins) into the root: a
        quiet microphone and echo reference; the path for ALSA_CONFIG_PATH."""
        wire = os.path.join(os.path.dirname(os.path.dirname(BIN)), "bin", "simcard_wire")
        return subprocess.run([wire, self.path("/sim")], check=True, capture_output=True,
                              text=True).stdout.strip()

    def output(self):
        try:
            with open(self.out_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for(self, pred, limit=10.0):
        end = time.time() + limit
        while time.time() < end:
            if pred():
                return True
            time.sleep(0.05)
        return pred()

    def stop(self, limit=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.out.close()
        return rc

    def services(self):
        return [l.split(" ", 1)[1] for l in self.read("/run/services.log").splitlines() if " " in l]

    def cleanup(self):
        if self.net is not None:
            self.net.close()
        shutil.rmtree(self.root, ignore_errors=True)
        if self.outdir:
            shutil.rmtree(self.outdir, ignore_errors=True)


def speaker_samples(b, seconds=3.0):
    """The first `seconds` of what the simulated speaker played."""
    try:
        with open(b.path("/sim/speaker.wav"), "rb") as f:
            data = f.read()[44:44 + int(seconds * 8000) * 2]
    except OSError:
        return []
    return list(struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2]))


def boot_sound(b):
    """Seconds and level of the boot tone on the speaker."""
    return tone_stretch(speaker_samples(b), TONES["boot.mp3"])


def boot_sound_played(b):
    return boot_sound(b)[0] >= 0.1


def booted(b):
    """Waits for the boot sound on the speaker; true once it sounded."""
    return b.wait_for(lambda: boot_sound_played(b), START_LIMIT)


def boot_sound_whole_or_cut(b):
    """The boot tone sounded for its 0.5 s, or for less because a later
    prompt took the one player over (a Wi-Fi disconnect reported while the
    station's state is still unknown plays the cloud prompt): then that
    prompt's tone follows it on the speaker."""
    seconds = boot_sound(b)[0]
    if seconds >= 0.4:
        return True
    return seconds >= 0.1 and tone_stretch(speaker_samples(b, 30), TONES["cloud_fail_eng.mp3"])[0] >= 0.1


def test_update_success():
    b = Board()
    b.write("/keystore/Doorbell", "update")
    b.write("/keystore/OtaUpdate", "/mnt/sdcard/update.img")
    b.write("/mnt/sdcard/update.img", "image")
    b.start()
    try:
        rc = b.proc.wait(30)
    except subprocess.TimeoutExpired:
        rc = "still running after 30 s"
    b.stop()
    out = b.output()
    check(rc == 0, "update success: exit status 0 (got %s)" % rc)
    pos = out.find(BANNER[0])
    check(pos >= 0 and out[pos:].split("\n")[:4] == BANNER, "update success: the four banner lines")
    check("reboot -f" in b.read("/run/shims.log"), "update success: reboot -f ran")
    # What start-up would show had it gone on after the update: the status
    # LED, the configuration load, the services, the key and work threads.
    check(not os.path.exists(b.path("/run/led/status")), "update success: no status LED set")
    check("version:" not in out and "Config_para_init" not in out, "update success: no configuration load")
    check(b.read("/run/services.log") == "", "update success: no service started")
    check("DoorCtrl_ir_set" not in out and "key_thread_loop" not in out,
          "update success: no work thread, no key input")
    b.cleanup()


def udisk_mounted(pid, root):
    try:
        with open("/proc/%d/mounts" % pid) as f:
            return any(l.split()[1] == root + "/mnt/UDISK" for l in f)
    except OSError:
        return False


def test_update_failure(in_namespace):
    b = Board()
    b.write("/keystore/Doorbell", "update")
    b.write("/mnt/sdcard/update.img", "image")
    b.write("/sim/ota_status", "1")
    b.write("/sim/watchdog", "log_keepalive=1\n")
    wrapper = None
    if in_namespace:
        # The configuration partition is a real mount in a private namespace.
        wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs tmpfs "$0/mnt/UDISK" && exec "$@"', b.root]
    b.start(wrapper)
    ok = b.wait_for(lambda: "Config_para_save" in b.output() or "version:" in b.output(), 15)
    check(ok, "update failure: start-up goes on")
    out = b.output()
    check("****** update failure ******" in out, "update failure: failure logged")
    wd = b.read("/run/watchdog.log").splitlines()
    opens = [i for i, l in enumerate(wd) if l == "open"]
    check(len(opens) >= 2 and "disable" in wd[:opens[1]] and "enable" in wd[opens[1]:],
          "update failure: watchdog taken back after the update and enabled again")
    check(b.wait_for(lambda: b.read("/run/watchdog.log").count("keepalive") >= 2, 5),
          "update failure: watchdog fed again")
    if in_namespace:
        check(udisk_mounted(b.proc.pid, b.root), "update failure: /mnt/UDISK mounted again")
        check("remount /mnt/UDISK" in out and out.find("remount /mnt/UDISK") < out.find("version:"),
              "update failure: remounted before the configuration load")
        check(not os.path.exists(b.path("/mnt/UDISK/config.cfg")),
              "update failure: configuration not written on the bare mount point")
    check(b.read("/keystore/Doorbell") == "update", "update failure: flag kept for a retry")
    check(b.read("/keystore/OtaAttempts") == "1", "update failure: attempt counted")
    check(b.stop() == 0, "update failure: clean stop")
    b.cleanup()


def test_update_given_up():
    b = Board()
    b.write("/keystore/Doorbell", "update")
    b.write("/mnt/sdcard/update.img", "image")
    b.write("/sim/ota_status", "1")
    b.write("/keystore/OtaAttempts", "2")
    b.start()
    b.wait_for(lambda: "version:" in b.output(), 15)
    b.stop()
    check(b.read("/keystore/Doorbell") == "none", "update given up: flag none after the last attempt")
    check("given up" in b.output(), "update given up: error logged")
    b.cleanup()


def test_update_missing_image():
    b = Board()
    b.write("/keystore/Doorbell", "update")
    b.start()
    check(booted(b), "missing image: boot sound")
    # Level 6: the card's line-out gain at 60 % (18 of 31 steps).
    check(b.wait_for(lambda: boot_sound_whole_or_cut(b), 5) and abs(boot_sound(b)[1] - 18 / 31) < 0.03,
          "missing image: boot sound for its 0.5 s (or until a prompt cut it) at level 6 (60 %%): %s"
          % (boot_sound(b),))
    check("update /mnt/sdcard/update.img not found" in b.output(), "missing image: not found logged")
    check(b.stop() == 0, "missing image: clean stop")
    check(b.read("/keystore/Doorbell") == "update", "missing image: flag still update")
    b.cleanup()


def test_unsafe_image_path():
    b = Board()
    b.write("/keystore/Doorbell", "update")
    b.write("/keystore/OtaUpdate", "/mnt/sdcard/a; touch x")
    b.write("/mnt/sdcard/a; touch x", "image")
    b.write("/sim/ota_status", "1")
    b.start()
    b.wait_for(lambda: "version:" in b.output(), 15)
    b.stop()
    check("****** update failure ******" in b.output(), "unsafe path: script ran on the image")
    check(not os.path.exists(b.path("/x")) and not os.path.exists(b.path("/mnt/sdcard/x")),
          "unsafe path: no extra command ran")
    b.cleanup()

    b = Board()
    b.write("/keystore/Doorbell", "update")
    b.write("/keystore/OtaUpdate", "/mnt/sdcard/" + "a" * 130)
    b.start()
    b.wait_for(lambda: "version:" in b.output(), 15)
    b.stop()
    check("too long" in b.output() and "chroot_ota.sh" not in b.read("/run/shims.log"),
          "long path: refused with a message, script not run")
    b.cleanup()


def test_flags():
    b = Board()
    b.write("/keystore/Doorbell", "silence")
    b.start()
    # The flag is cleared where the boot sound would be played.
    check(b.wait_for(lambda: b.read("/keystore/Doorbell") == "none", START_LIMIT),
          "silence: start-up reached the boot sound's place")
    time.sleep(1.0)
    b.stop()
    check(not boot_sound_played(b), "silence: no boot sound")
    check(b.read("/keystore/Doorbell") == "none", "silence: flag none")
    b.cleanup()

    b = Board()
    b.write("/keystore/Doorbell", "reset")
    b.write("/mnt/UDISK/config.cfg", "[door]\nring_vol=99\n")
    b.write("/mnt/UDISK/md5", "0" * 32)
    b.start()
    check(booted(b), "reset: boot sound")
    b.stop()
    check("reset starting..." in b.output(), "reset: restore logged")
    check(b.read("/mnt/UDISK/config.cfg") == b.read("/usr/res/config/config.cfg"),
          "reset: UDISK holds the factory configuration")
    check(b.read("/keystore/Doorbell") == "none", "reset: flag none")
    b.cleanup()

    b = Board()
    os.remove(b.path("/keystore/Doorbell"))
    os.mkdir(b.path("/keystore/Doorbell"))  # the entry cannot be read
    b.start()
    check(booted(b), "unreadable key store: normal start with boot sound")
    check(b.stop() == 0, "unreadable key store: clean stop")
    b.cleanup()


def key_event(code, value):
    sec = int(time.time())
    # struct input_event: struct timeval, __u16 type, __u16 code, __s32 value
    return struct.pack("@llHHi", sec, 0, 1, code, value)


def test_call_from_the_key_device():
    # No cloud here (no credentials on the fresh root): the call key asks
    # for the cloud set-up and rings nobody; the unlock key still works. The
    # call with the cloud online is checked on the cloud test topology.
    b = Board()
    check(stat.S_ISFIFO(os.stat(b.path("/dev/input/event0")).st_mode), "mkroot: key FIFO at event_key")
    b.start()
    fd = os.open(b.path("/dev/input/event0"), os.O_RDWR)
    check(booted(b), "call: device up")
    check(b.wait_for(lambda: "cloud stays off" in b.output(), START_LIMIT),
          "call: without credentials the cloud stays off")
    time.sleep(0.5)
    os.write(fd, key_event(154, 1))
    os.write(fd, key_event(154, 0))
    prompt = lambda: tone_stretch(speaker_samples(b, 30), TONES["cloud_cfg_eng.mp3"])
    check(b.wait_for(lambda: prompt()[0] >= 0.4, 8), "call offline: the cloud set-up prompt sounds: %s"
          % (prompt(),))
    out = b.output()
    check("type:1 is_notic:0" not in out, "call offline: no cloud media user")
    check(tone_stretch(speaker_samples(b, 30), TONES["Rings_01.mp3"])[0] == 0, "call offline: no ring")
    os.write(fd, key_event(151, 1))
    os.write(fd, key_event(151, 0))
    unlock = lambda: tone_stretch(speaker_samples(b, 30), TONES["unlock_eng.mp3"])
    check(b.wait_for(lambda: unlock()[0] >= 0.4, 8), "unlock: the prompt sounds: %s" % (unlock(),))
    t0 = time.time()
    rc = b.stop()
    os.close(fd)
    check(rc == 0 and time.time() - t0 < 10, "SIGTERM: exit 0 with every thread joined")
    check("exit" in b.output() and "Stop feeding dog!!" in b.output(), "SIGTERM: threads stopped")
    b.cleanup()


def test_timer_and_watchdog_cadence():
    b = Board()
    b.write("/sim/watchdog", "log_keepalive=1\n")
    b.start()
    time.sleep(7.0)
    b.stop()
    ka = [float(l.split()[1]) for l in b.read("/run/watchdog.log").splitlines() if l.startswith("keepalive")]
    check("timeout 16" in b.read("/run/watchdog.log"), "watchdog: timeout 16")
    gaps = [y - x for x, y in zip(ka, ka[1:])]
    check(len(ka) >= 3 and all(abs(g - 2.0) <= 0.2 for g in gaps),
          "watchdog: keep-alive every 2.0 +- 0.2 s (%s)" % ["%.3f" % g for g in gaps])
    b.cleanup()


ERROR_MARK = "[E/"
# What the camera layer logs when the root holds no credentials.
CLOUD_OFF = ("no provisioned UUID and auth key: the cloud stays off", "Ipc init fail.")


def test_first_boot_and_stop_log_no_error():
    b = Board()
    b.start()
    check(booted(b), "first boot: boot sound")
    time.sleep(1.0)
    rc = b.stop()
    out = b.output()
    check(rc == 0, "first boot: clean stop")
    # A fresh root has no credentials: with the network up the camera layer
    # starts at once and reports, at error level, that the cloud stays off.
    # Any other error line is a fault.
    errors = [l for l in out.splitlines() if ERROR_MARK in l and not any(m in l for m in CLOUD_OFF)]
    check(not errors, "first boot and stop: no error-level line (%s)" % errors[:3])
    check("no config digest /mnt/UDISK/md5 yet" in out, "first boot: missing digest is a notice naming the file")
    # Start-up brought the network up: the Wi-Fi command thread enabled the
    # station on wlan0, whose supplicant was asked for a scan, and the
    # Ethernet DHCP client was started on eth0.
    peer = open(b.net_log()).read() if os.path.exists(b.net_log()) else ""
    check("CMD_STA_ENABLE" in out and '"SCAN"' in peer and "sta start success" in out,
          "first boot: the Wi-Fi thread started the station on wlan0 (supplicant saw %s)"
          % peer.split()[:4])
    check("udhcpc -i eth0 -p /var/run/udhcpc-eth0.pid -R" in out, "first boot: DHCP client started on eth0")
    b.cleanup()


def test_boot_takes_a_lease_on_eth0():
    # The board's DHCP client and event script, a DHCP server on the far end
    # of eth0 and no fixed address: start-up's client leases one.
    b = Board()
    shims = os.path.join(SRC, "board", "sim", "shims")
    shutil.copy(os.path.join(shims, "udhcpc"), b.path("/bin/udhcpc"))
    os.makedirs(b.path("/etc/udhcpc"), exist_ok=True)
    shutil.copy(os.path.join(shims, "udhcpc.script"), b.path("/etc/udhcpc/default.script"))
    b.net = board_net.BoardNet(b.root, addresses=False)
    board_net.supplicant_peer(b.root, os.path.dirname(b.net_log()))
    b.net.dhcp_server("eth0")
    b.start()
    peer = board_net.LINKS["eth0"][1]
    bound = lambda: [l for l in b.read("/run/udhcpc.events").splitlines() if l.startswith("bound eth0 ")]
    check(b.wait_for(bound, START_LIMIT), "lease: the eth0 client was bound (%s)" % bound())
    # The event script records the lease first, then sets the address and
    # writes resolv.conf last.
    check(b.wait_for(lambda: "nameserver " + peer in b.read("/etc/resolv.conf"), START_LIMIT),
          "lease: the name server in the board's resolv.conf")
    addr = bound()[0].split()[2] if bound() else ""
    shown = subprocess.run(b.net.wrap(["ip", "-4", "-o", "addr", "show", "dev", "eth0"]),
                           capture_output=True, text=True).stdout
    check(addr.startswith(peer.rsplit(".", 1)[0] + ".1") and " %s/" % addr in shown,
          "lease: eth0 holds the leased address %s (%s)" % (addr, shown.strip()))
    check(booted(b), "lease: boot sound")
    client = int(b.read("/var/run/udhcpc-eth0.pid").strip() or "0")
    check(b.stop() == 0, "lease: clean stop")
    check(client > 0 and process_gone(client), "lease: the eth0 client (pid %d) ended with bellcam" % client)
    b.cleanup()


def test_missing_key_device_logged_once():
    b = Board()
    os.remove(b.path("/dev/input/event0"))
    b.start()
    booted(b)
    time.sleep(0.5)
    b.stop()
    lines = [l for l in b.output().splitlines() if "key device /dev/input/event0" in l]
    check(len(lines) == 1 and ERROR_MARK in lines[0], "missing key device: one error line naming the path (%s)" % lines)
    b.cleanup()


def test_without_a_root():
    work = tempfile.mkdtemp(prefix="bellcam-noroot-")
    env = {k: v for k, v in os.environ.items() if k != "BELLCAM_ROOT"}
    p = subprocess.run([BIN], env=env, cwd=work, capture_output=True, text=True, timeout=20)
    check(p.returncode == 2, "no root: refused with status 2 (got %d)" % p.returncode)
    check("BELLCAM_ROOT is not set: lay out a board root with scripts/mkroot DIR" in p.stderr,
          "no root: the message says what to do")
    check(os.listdir(work) == [] and "app version" not in p.stdout, "no root: nothing written, nothing started")
    shutil.rmtree(work, ignore_errors=True)


# Inside a private mount namespace the host's /run, /mnt, /sys and /etc are
# empty file systems: whatever bellcam creates there shows.
NS_SCRIPT = r"""
set -u
# /run last: mount(8) itself keeps a table in /run/mount.
for d in /mnt /sys /etc /run; do mount -t tmpfs -o size=1m tmpfs "$d" || exit 77; done
env -u BELLCAM_ROOT timeout -s TERM 5 "$BIN" >/dev/null 2>&1; echo "noroot=$?"
BELLCAM_ROOT="$ROOT" "$BIN" >"$OUT" 2>&1 &
pid=$!
sleep 5
kill -TERM $pid; wait $pid; echo "rooted=$?"
echo "left:"; find /run /mnt /sys /etc -mindepth 1
"""


def test_nothing_outside_the_root():
    b = Board(out_outside=True)
    env = dict(os.environ, BIN=BIN, ROOT=b.root, OUT=b.out_path)
    p = subprocess.run(b.network(["unshare", "-m", "--propagation", "private", "sh", "-c", NS_SCRIPT]),
                       env=env, capture_output=True, text=True, timeout=60)
    if p.returncode == 77:
        print("skip: cannot mount over /run, /mnt, /sys and /etc in a private namespace")
        b.cleanup()
        return
    out = p.stdout
    check("noroot=2" in out, "namespace: without a root bellcam refuses (%s)" % out.splitlines()[:1])
    check("rooted=0" in out and "version:" in b.output(), "namespace: with a root it ran and stopped cleanly")
    left = out.split("left:", 1)[1].split() if "left:" in out else ["?"]
    check(left == [], "namespace: nothing created in /run, /mnt, /sys or /etc (%s)" % left[:5])
    b.cleanup()


def process_gone(pid, limit=5.0):
    """True once `pid` has ended (gone, or a zombie waiting to be reaped)."""
    end = time.time() + limit
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(") ", 1)[1][0]
        except (OSError, IndexError):
            return True
        if state == "Z":
            return True
        if time.time() > end:
            return False
        time.sleep(0.05)


HANG_SHIM = """#!/bin/sh
echo $$ > "$BELLCAM_ROOT/run/ota.pid"
exec sleep 100000
"""


def test_hanging_update_is_counted():
    b = Board()
    b.write("/keystore/Doorbell", "update")
    b.write("/mnt/sdcard/update.img", "image")
    b.write("/etc/chroot_ota.sh", HANG_SHIM)
    os.chmod(b.path("/etc/chroot_ota.sh"), 0o755)
    for run in (1, 2, 3):
        b.start()
        try:
            rc = b.proc.wait(60)
        except subprocess.TimeoutExpired:
            rc = None
        b.stop()
        check(rc == 0, "hanging update %d: the watchdog reset the board (status %s)" % (run, rc))
        check("fired after 16 s without keep-alive" in b.read("/run/watchdog.log"),
              "hanging update %d: the watchdog fired (sim log)" % run)
        check(b.read("/run/reboot").splitlines()[-1:] == ["reboot watchdog"],
              "hanging update %d: reset recorded" % run)
        pid = int(b.read("/run/ota.pid") or "0")
        check(pid > 0 and process_gone(pid), "hanging update %d: the update script went down with the board" % run)
        want = {1: ("update", "1"), 2: ("update", "2"), 3: ("none", "0")}[run]
        check((b.read("/keystore/Doorbell"), b.read("/keystore/OtaAttempts")) == want,
              "hanging update %d: flag and count %s (got %s)" % (run, want, (b.read("/keystore/Doorbell"),
                                                                          b.read("/keystore/OtaAttempts"))))
    b.start()
    check(booted(b), "after three hanging updates: a normal start")
    b.stop()
    b.cleanup()


class Inotify:
    """Counts changes below a directory (created, written, moved, removed)."""
    MASK = 0x2 | 0x8 | 0x40 | 0x80 | 0x100 | 0x200 | 0x4  # MODIFY CLOSE_WRITE MOVED_FROM/TO CREATE DELETE ATTRIB

    def __init__(self, top):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        self.names = []
        for d, _, _ in os.walk(top):
            self.libc.inotify_add_watch(self.fd, d.encode(), self.MASK)

    def changes(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.names
            off = 0
            while off < len(data):
                wd, mask, cookie, length = struct.unpack_from("iIII", data, off)
                name = data[off + 16:off + 16 + length].rstrip(b"\0").decode(errors="replace")
                self.names.append(name)
                off += 16 + length

    def close(self):
        os.close(self.fd)


def test_idle_writes_nothing():
    b = Board(out_outside=True)
    b.start()
    check(booted(b), "idle: started")
    # The camera layer's start ends at once without credentials (the status
    # LED shows the cloud offline).
    check(b.wait_for(lambda: "cloud stays off" in b.output(), START_LIMIT), "idle: the cloud stays off")
    time.sleep(3.0)  # the boot sound ends, the first readings are taken
    watch = Inotify(b.root)
    time.sleep(60.0)
    changed = watch.changes()
    watch.close()
    check(b.proc.poll() is None, "idle: still running")
    check(changed == [], "idle: 60 s without a write to the board root (%d changes: %s)" % (len(changed), changed[:8]))
    b.stop()
    b.cleanup()


def beside(test):
    """`test` run on a thread of its own; what it raises is a failure."""
    try:
        test()
    except Exception as e:  # noqa: BLE001  (reported like a failed check)
        check(False, "%s: raised %r" % (test.__name__, e))


def namespaces_work():
    if shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0


def main():
    if not os.access(BIN, os.X_OK):
        print("bellcam not built at " + BIN)
        return 1
    test_update_success()
    test_update_failure(False)
    if namespaces_work():
        test_update_failure(True)
    else:
        print("skip: mount namespaces not permitted")
    test_update_given_up()
    test_update_missing_image()
    test_unsafe_image_path()
    test_flags()
    test_call_from_the_key_device()
    test_timer_and_watchdog_cadence()
    test_first_boot_and_stop_log_no_error()
    test_missing_key_device_logged_once()
    test_boot_takes_a_lease_on_eth0()
    test_without_a_root()
    if namespaces_work():
        test_nothing_outside_the_root()
    else:
        print("skip: mount namespaces not permitted (nothing-outside-the-root check)")
    # The idle board's minute without a write and the hanging updates' three
    # watchdog resets are waits on boards of their own: they run side by side.
    idle = threading.Thread(target=beside, args=(test_idle_writes_nothing,))
    idle.start()
    test_hanging_update_is_counted()
    idle.join()
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
