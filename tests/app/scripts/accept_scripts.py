#!/usr/bin/env python3
"""Acceptance checks of the README's commands and their helpers, run as a
new user would: scripts/setup leaves the machine's own daemons alone,
scripts/demo deletes only board roots and runs a door station one can use
(keys through scripts/press, restarts on a reboot request, Ctrl-C ends it),
scripts/mkroot writes nothing of a guessable name into a shared temporary
directory. Every path the checks touch lies in their own temporary folders."""
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

SRC = os.environ.get("BELLCAM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../.."))
BUILD = os.environ.get("BELLCAM_BINARY_DIR", os.path.join(SRC, "build"))
SCRIPTS = os.path.join(SRC, "scripts")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def run(cmd, env=None, timeout=60, **kw):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, **kw)


def tree(top):
    """Every path below `top`, relative, sorted."""
    out = []
    for d, dirs, files in os.walk(top):
        for n in dirs + files:
            out.append(os.path.relpath(os.path.join(d, n), top))
    return sorted(out)


def test_demo_refuses_what_is_not_a_board_root():
    work = tempfile.mkdtemp(prefix="bellcam-scripts-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    open(os.path.join(home, "notes.txt"), "w").write("mine")
    busy = os.path.join(work, "busy")
    os.makedirs(busy)
    open(os.path.join(busy, "report.doc"), "w").write("keep")
    plain = os.path.join(work, "plain-file")
    open(plain, "w").write("keep")
    link = os.path.join(work, "link")
    os.symlink(busy, link)
    cases = [("/", "/"), ("home", home), ("home with a slash", home + "/"), ("empty", ""),
             ("non-empty directory", busy), ("a file", plain), ("a symbolic link", link),
             ("dot-dot", busy + "/..")]
    before = tree(work)
    # A build directory that does not exist: a refusal must come before any build.
    env = dict(os.environ, HOME=home, BELLCAM_BUILD_DIR=os.path.join(work, "no-build"))
    for name, value in cases:
        e = dict(env, BELLCAM_DEMO_ROOT=value)
        p = run([os.path.join(SCRIPTS, "demo")], env=e)
        check(p.returncode == 2 and "demo:" in p.stderr,
              "demo refuses %s (status %d, %r)" % (name, p.returncode, p.stderr.strip()[:100]))
    check(tree(work) == before, "demo refusals: nothing deleted or made")
    shutil.rmtree(work, ignore_errors=True)


def test_mkroot_marks_the_root_and_keeps_out_of_shared_tmp():
    work = tempfile.mkdtemp(prefix="bellcam-scripts-")
    shared = os.path.join(work, "shared-tmp")
    os.makedirs(shared)
    env = dict(os.environ, TMPDIR=shared, HOME=os.path.join(work, "home"))
    root = os.path.join(work, "root")
    p = run([os.path.join(SCRIPTS, "mkroot"), root], env=env, timeout=120)
    check(p.returncode == 0, "mkroot: lays out a root (%s)" % p.stderr.strip()[:100])
    check(os.path.isfile(os.path.join(root, ".bellcam-root")), "mkroot: marker file in the root")
    fifo = os.path.join(root, "dev/input/event0")
    check(os.path.exists(fifo) and stat.S_ISFIFO(os.stat(fifo).st_mode), "mkroot: key FIFO at the configured path")
    check(os.path.getsize(os.path.join(root, "usr/res/sounds/boot.mp3")) > 0, "mkroot: sound files hold a tone")
    check(os.listdir(shared) == [], "mkroot: nothing written to the shared temporary directory (%s)"
          % os.listdir(shared))
    p = run([os.path.join(SCRIPTS, "mkroot"), root], env=env, timeout=120)
    check(p.returncode == 0, "mkroot: laying out an existing root again works")
    shutil.rmtree(work, ignore_errors=True)


def test_press_errors():
    work = tempfile.mkdtemp(prefix="bellcam-scripts-")
    root = os.path.join(work, "root")
    run([os.path.join(SCRIPTS, "mkroot"), root], timeout=120)
    env = dict(os.environ, BELLCAM_DEMO_ROOT=root)
    for args, what in ((["doorbell"], "unknown button"), ([], "no button"),
                       (["call", "--hold", "soon"], "bad hold"), (["call"], "no running demo")):
        p = run([os.path.join(SCRIPTS, "press")] + args, env=env)
        check(p.returncode == 2 and p.stderr.strip() != "",
              "press: %s -> status 2 with a message (%d, %r)" % (what, p.returncode, p.stderr.strip()[:80]))
    env = dict(os.environ, BELLCAM_BUILD_DIR=os.path.join(work, "no-build"))
    env.pop("BELLCAM_DEMO_ROOT", None)
    p = run([os.path.join(SCRIPTS, "press"), "call"], env=env)
    check(p.returncode == 2 and "no running demo" in p.stderr, "press: no demo ever started -> status 2")
    wav = os.path.join(work, "speech.wav")
    open(wav, "wb").close()
    for args, what in ((["watch"], "unknown command"), ([], "no command"), (["live", "--clarity", "3"], "clarity 3"),
                       (["live", "--seconds", "soon"], "bad seconds"), (["talk"], "no sound file"),
                       (["talk", os.path.join(work, "none.wav")], "missing sound file"),
                       (["live"], "no running demo"), (["talk", wav], "no running demo")):
        p = run([os.path.join(SCRIPTS, "phone")] + args, env=env)
        check(p.returncode == 2 and p.stderr.strip() != "",
              "phone: %s -> status 2 with a message (%d, %r)" % (what, p.returncode, p.stderr.strip()[:80]))
    shutil.rmtree(work, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


FAKE_DPKG_QUERY = """#!/bin/sh
# Every package is missing.
exit 1
"""

FAKE_APT_GET = """#!/bin/sh
# Records the call; on install, asks the policy the way invoke-rc.d does
# before a package would start its daemon.
echo "apt-get $*" >> "$LOG"
case " $* " in
  *" install "*)
    if [ -x "$BELLCAM_POLICY_RC" ]; then "$BELLCAM_POLICY_RC" mosquitto start; echo "policy $?" >> "$LOG"
    else echo "policy none" >> "$LOG"; fi ;;
esac
exit 0
"""


def broker_answers(port):
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "bellcam/ping",
                            "-C", "1", "-W", "10"], stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "bellcam/ping", "-m", "pong"])
    try:
        out, _ = sub.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        sub.kill()
        out = ""
    return out.strip() == "pong"


def test_setup_leaves_the_users_broker_alone():
    if not shutil.which("mosquitto") or not shutil.which("mosquitto_pub"):
        check(False, "setup: mosquitto and its clients are needed (scripts/setup installs them)")
        return
    work = tempfile.mkdtemp(prefix="bellcam-scripts-")
    fake = os.path.join(work, "bin")
    os.makedirs(fake)
    for name, body in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET)):
        with open(os.path.join(fake, name), "w") as f:
            f.write(body)
        os.chmod(os.path.join(fake, name), 0o755)
    policy = os.path.join(work, "policy-rc.d")
    with open(policy, "w") as f:
        f.write("#!/bin/sh\n# the user's own policy\nexit 0\n")
    os.chmod(policy, 0o755)
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % port)
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        check(broker_answers(port), "setup: the user's broker answers before")
        log = os.path.join(work, "apt.log")
        env = dict(os.environ, PATH=fake + ":" + os.environ["PATH"], LOG=log, BELLCAM_POLICY_RC=policy,
                   BELLCAM_SETUP_PACKAGES="mosquitto bellcam-example-package")
        p = run([os.path.join(SCRIPTS, "setup")], env=env, timeout=120)
        check(p.returncode == 0, "setup: installs the missing packages (%s)" % p.stderr.strip()[:100])
        calls = open(log).read() if os.path.exists(log) else ""
        check("install" in calls and "mosquitto bellcam-example-package" in calls, "setup: apt-get install ran")
        check("policy 101" in calls, "setup: daemons kept from starting during the install (%s)" % calls.split())
        check(broker.poll() is None, "setup: the user's broker is still running")
        check(broker_answers(port), "setup: the user's broker still answers")
        check(open(policy).read().endswith("exit 0\n"), "setup: the previous policy-rc.d is back")
        check(sorted(os.listdir(work)) == sorted(["bin", "policy-rc.d", "mosquitto.conf", "apt.log"]),
              "setup: no temporary policy left behind (%s)" % os.listdir(work))
    finally:
        broker.terminate()
        broker.wait(10)
        shutil.rmtree(work, ignore_errors=True)


class Demo:
    def __init__(self, work):
        self.work = work
        self.build = os.path.join(work, "build")
        os.makedirs(os.path.join(self.build, "app"))
        os.symlink(os.path.join(BUILD, "app", "bellcam"), os.path.join(self.build, "app", "bellcam"))
        os.makedirs(os.path.join(self.build, "bin"))
        os.symlink(os.path.join(BUILD, "bin", "simcard_wire"), os.path.join(self.build, "bin", "simcard_wire"))
        self.root = os.path.join(work, "root")
        self.env = dict(os.environ, BELLCAM_DEMO_BUILD="0", BELLCAM_BUILD_DIR=self.build,
                        BELLCAM_DEMO_ROOT=self.root, HOME=os.path.join(work, "home"))
        self.env.pop("BELLCAM_ROOT", None)
        self.log_path = os.path.join(work, "demo.log")
        self.log = open(self.log_path, "w")
        # A session of its own: Ctrl-C reaches the whole foreground group.
        self.proc = subprocess.Popen([os.path.join(SCRIPTS, "demo")], env=self.env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for(self, pred, limit):
        end = time.time() + limit
        while time.time() < end:
            if pred():
                return True
            time.sleep(0.1)
        return pred()

    def press(self, *args):
        env = dict(os.environ, BELLCAM_BUILD_DIR=self.build)
        env.pop("BELLCAM_DEMO_ROOT", None)  # found through the build directory
        return run([os.path.join(SCRIPTS, "press")] + list(args), env=env, timeout=30)

    def read(self, p):
        try:
            with open(self.root + p, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def ctrl_c(self):
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            return self.proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            return self.proc.wait()


def test_demo_is_a_door_station_one_can_use():
    if not os.access(os.path.join(BUILD, "app", "bellcam"), os.X_OK):
        check(False, "demo: bellcam is not built in " + BUILD)
        return
    work = tempfile.mkdtemp(prefix="bellcam-scripts-")
    d = Demo(work)
    try:
        # A whole start (the board, its peers, bellcam) on two loaded cores
        # beside busy loops has taken over 30 s, the first as the later one.
        check(d.wait_for(lambda: "demo: ready" in d.output(), 90), "demo: one line says it is ready")
        ready = [l for l in d.output().splitlines() if l.startswith("demo: ready")]
        check(len(ready) == 1 and d.root + "/run" in ready[0] and d.root + "/sim" in ready[0],
              "demo: the ready line names the board files and the sim settings (%s)" % ready[:1])
        p = d.press("call")
        check(p.returncode == 0, "demo: press call (%s)" % p.stderr.strip()[:100])
        check(d.wait_for(lambda: "call output open" in d.read("/run/door.log"), 10), "demo: the call output opened")
        p = d.press("unlock")
        check(d.wait_for(lambda: "lock 1 open" in d.read("/run/door.log"), 10), "demo: press unlock opens lock 1")
        p = d.press("reset")
        check(p.returncode == 0, "demo: press reset (held)")
        check(d.wait_for(lambda: "starting bellcam again" in d.output(), 30),
              "demo: the factory reset's reboot starts bellcam again")
        check(d.wait_for(lambda: d.output().count("demo: ready") == 2, 90), "demo: ready again after the reboot")
        # The restore's log line comes from bellcam, the ready line from the
        # demo: on a loaded host the two need not reach the output in order.
        check(d.wait_for(lambda: "reset starting..." in d.output(), 10),
              "demo: the new start restored the factory configuration")
        check(d.read("/keystore/Doorbell") == "none", "demo: flag none after the reset")
        rc = d.ctrl_c()
        check(rc == 0 and "demo: stopped" in d.output(), "demo: Ctrl-C ends it (status %s)" % rc)
        check(not os.path.exists(d.root + "/run/demo.pid"), "demo: no running demo left")
        p = d.press("call")
        check(p.returncode == 2, "demo: press after the end -> no running demo")
    finally:
        if d.proc.poll() is None:
            os.killpg(d.proc.pid, signal.SIGKILL)
            d.proc.wait()
        d.log.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    test_demo_refuses_what_is_not_a_board_root()
    test_mkroot_marks_the_root_and_keeps_out_of_shared_tmp()
    test_press_errors()
    test_setup_leaves_the_users_broker_alone()
    test_demo_is_a_door_station_one_can_use()
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
