#!/usr/bin/env python3
"""The ARM bellcam (simulated back end) under qemu-arm on a fresh board root
from scripts/mkroot: it starts, feeds its watchdog, plays the boot sound,
answers a press of the door-bell key on its key device (the door-bell event
to the cloud, the cloud media user, the call output) and stops cleanly on
SIGTERM. Judged by the board root's files and the program's output.

usage: qemu_boot.py ARM_BELLCAM"""
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

SRC = os.environ.get("BELLCAM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
# Emulated start-up is several times slower than a native one: generous limits.
LIMIT = 90.0
EV_KEY = 1
KEY_CALL = 154  # the door-bell button
failures = []
checks = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    checks.append(what)
    if not cond:
        failures.append(what)


def read(root, path):
    try:
        with open(root + path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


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


def services(root):
    return [l.split(" ", 1)[1] for l in read(root, "/run/services.log").splitlines() if " " in l]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    qemu = shutil.which("qemu-arm")
    if qemu is None or not os.access(binary, os.X_OK):
        sys.exit("qemu-arm or the ARM bellcam (%s) is missing" % binary)
    root = tempfile.mkdtemp(prefix="bellcam-qemu-")
    try:
        subprocess.run([os.path.join(SRC, "scripts", "mkroot"), root], check=True,
                       stdout=subprocess.DEVNULL)
        for f in ("boot.mp3", "di.mp3", "Rings_01.mp3"):
            with open(root + "/usr/res/sounds/" + f, "w") as out:
                out.write("ID3")
        check(stat.S_ISFIFO(os.stat(root + "/dev/input/event0").st_mode), "mkroot: the key device is a FIFO")
        with open(root + "/sim/services", "w") as out:
            out.write("result ipc_mqtt_status 1\n")
        # The watchdog log names each keep-alive only when asked to.
        with open(root + "/sim/watchdog", "w") as out:
            out.write("log_keepalive=1\n")
        env = dict(os.environ, BELLCAM_ROOT=root)
        log = open(root + "/stdout.txt", "w")
        proc = subprocess.Popen([qemu, binary], env=env, stdout=log, stderr=subprocess.STDOUT, cwd=root)
        keys = os.open(root + "/dev/input/event0", os.O_RDWR)
        try:
            booted = wait_for(lambda: any(l.startswith("svc_aplayer_file_play") and "boot.mp3" in l
                                          for l in services(root)), LIMIT)
            check(booted, "start-up under qemu-arm reaches the boot sound")
            check(wait_for(lambda: read(root, "/run/watchdog.log").count("keepalive") >= 2, LIMIT),
                  "the watchdog is fed")
            fmt = input_event_format(binary)
            os.write(keys, key_event(fmt, KEY_CALL, 1))
            os.write(keys, key_event(fmt, KEY_CALL, 0))
            check(wait_for(lambda: any(l.startswith("ipc_report_event 129 0") for l in services(root)), LIMIT),
                  "call key: door-bell event reported")
            check(any(l.startswith("media_rec_start 1 0 ") for l in services(root)),
                  "call key: cloud media user started")
            door = [l.split(" ", 1)[1] for l in read(root, "/run/door.log").splitlines() if " " in l]
            check("power 5 1" in door and "delaytime 5 1" in door, "call key: call output pulsed")
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(LIMIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = proc.wait()
            os.close(keys)
            log.close()
        out = read(root, "/stdout.txt")
        check(rc == 0, "SIGTERM: exit status 0 (got %s)" % rc)
        check("Stop feeding dog!!" in out, "SIGTERM: the watchdog thread stopped")
        if failures:
            print("---- bellcam output ----\n" + out[-4000:])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%d passed, %d failed" % (len(checks) - len(failures), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
