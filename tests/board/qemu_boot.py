#!/usr/bin/env python3
"""The ARM bellcam (simulated back end) under qemu-arm on a fresh board root
from scripts/mkroot, with the simulated sound card of the same ARM build: it
starts, feeds its watchdog, plays the boot sound, answers a press of the
door-bell key on its key device (without a cloud: the cloud set-up prompt
and the call output) and stops cleanly on SIGTERM. Judged by the board
root's files, what the simulated speaker played and the program's output;
the board and its sounds are the boot acceptance run's
(tests/app/scripts/accept_boot.py), started under the emulator.

usage: qemu_boot.py ARM_BELLCAM"""
import os
import shutil
import stat
import struct
import subprocess
import sys
import time

SRC = os.environ.get("BELLCAM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
if len(sys.argv) != 2:
    sys.exit(__doc__)
BINARY = os.path.abspath(sys.argv[1])
# The acceptance run's board takes its program, decoder plug-ins and sound
# card from this build.
os.environ["BELLCAM_BINARY_DIR"] = os.path.dirname(os.path.dirname(BINARY))
sys.path.insert(0, os.path.join(SRC, "tests", "app", "scripts"))
import accept_boot as boot  # noqa: E402

# Emulated start-up is several times slower than a native one: generous limits.
LIMIT = 90.0
EV_KEY = 1
KEY_CALL = 154  # the door-bell button
QEMU = shutil.which("qemu-arm")
checks = []


def check(cond, what):
    checks.append(what)
    boot.check(cond, what)


def input_event_format(binary):
    """struct input_event (struct timeval, __u16 type, __u16 code, __s32
    value) as the program reads it: its time fields are longs of the
    program's own word size and byte order, read off its ELF header (16
    bytes on the 32-bit board, 24 on a 64-bit host)."""
    with open(binary, "rb") as f:
        ident = f.read(6)
    if ident[:4] != b"\x7fELF" or ident[4] not in (1, 2) or ident[5] not in (1, 2):
        sys.exit("%s is not an ELF program" % binary)
    order = "<" if ident[5] == 1 else ">"
    word = "i" if ident[4] == 1 else "q"
    return order + word + word + "HHi"


def key_event(fmt, code, value):
    now = time.time()
    return struct.pack(fmt, int(now), int((now % 1) * 1e6), EV_KEY, code, value)


class QemuBoard(boot.Board):
    """The acceptance run's board with the ARM programs under the emulator
    and no network of its own."""

    def sound_card(self):
        wire = os.path.join(os.path.dirname(os.path.dirname(BINARY)), "bin", "simcard_wire")
        return subprocess.run([QEMU, wire, self.path("/sim")], check=True, capture_output=True,
                              text=True).stdout.strip()

    def start(self, wrapper=None):
        env = dict(os.environ, BELLCAM_ROOT=self.root, ALSA_CONFIG_PATH=self.sound_card())
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([QEMU, BINARY], env=env, stdout=self.out, stderr=subprocess.STDOUT,
                                     cwd=self.root)


def tone_heard(b, name, seconds):
    return boot.tone_stretch(boot.speaker_samples(b, 60), boot.TONES[name])[0] >= seconds


def main():
    if QEMU is None or not os.access(BINARY, os.X_OK):
        sys.exit("qemu-arm or the ARM bellcam (%s) is missing" % BINARY)
    b = QemuBoard()
    try:
        check(stat.S_ISFIFO(os.stat(b.path("/dev/input/event0")).st_mode), "mkroot: the key device is a FIFO")
        # The watchdog log names each keep-alive only when asked to.
        b.write("/sim/watchdog", "log_keepalive=1\n")
        b.start()
        keys = os.open(b.path("/dev/input/event0"), os.O_RDWR)
        try:
            check(b.wait_for(lambda: tone_heard(b, "boot.mp3", 0.1), LIMIT),
                  "start-up under qemu-arm: the boot sound reaches the speaker")
            check(b.wait_for(lambda: b.read("/run/watchdog.log").count("keepalive") >= 2, LIMIT),
                  "the watchdog is fed")
            check(b.wait_for(lambda: boot.CLOUD_OFF[0] in b.output(), LIMIT),
                  "without credentials the cloud stays off")
            fmt = input_event_format(BINARY)
            os.write(keys, key_event(fmt, KEY_CALL, 1))
            os.write(keys, key_event(fmt, KEY_CALL, 0))
            check(b.wait_for(lambda: tone_heard(b, "cloud_cfg_eng.mp3", 0.4), LIMIT),
                  "call key: the cloud set-up prompt sounds")
            door = [l.split(" ", 1)[1] for l in b.read("/run/door.log").splitlines() if " " in l]
            check("power 5 1" in door and "delaytime 5 1" in door, "call key: call output pulsed")
        finally:
            rc = b.stop(LIMIT)
            os.close(keys)
        out = b.output()
        check(rc == 0, "SIGTERM: exit status 0 (got %s)" % rc)
        check("Stop feeding dog!!" in out, "SIGTERM: the watchdog thread stopped")
        if boot.failures:
            print("---- bellcam output ----\n" + out[-4000:])
    finally:
        b.cleanup()
    print("%d passed, %d failed" % (len(checks) - len(boot.failures), len(boot.failures)))
    sys.exit(1 if boot.failures else 0)


if __name__ == "__main__":
    main()
