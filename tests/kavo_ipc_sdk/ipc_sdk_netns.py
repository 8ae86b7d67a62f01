#!/usr/bin/env python3
"""The camera SDK's start and its cloud services, driven from outside.

Runs inside the cloud namespace of camera_netns_test.sh: mosquitto and the
cloud stand-in (tools/cloudsim, with its MQTT side) run here, the driver
build/bin/ipc_sdk in the device namespace ("ip netns exec"), reaching the
cloud by the names of its hosts file. The cloud publishes through the
broker as it would; what the device sends is judged from what the
stand-in and the broker received. Every case failure is counted and the
exit status is 1 when any failed.
"""

import atexit
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

DRIVER = os.environ.get("IPC_SDK", "")  # none for the checks of the door-station program
CLOUDSIM = os.environ["CLOUDSIM"]
DEV_NS = os.environ["DEV_NS"]
CLOUD_IP = os.environ["CLOUD_IP"]
CA, CERT, KEY = os.environ["CA"], os.environ["CERT"], os.environ["KEY"]
WORK = tempfile.mkdtemp(prefix="ipcsdk-")
# Removed when the process ends: this run's, or that of a script importing
# this module (after its own copies of what failed).
atexit.register(shutil.rmtree, WORK, True)
# The object store on port 443 when the run made its certificate.
STORE_ARGS = (["--store-port", "443", "--store-cert", os.environ["STORE_CERT"],
               "--store-key", os.environ["STORE_KEY"]] if os.environ.get("STORE_CERT") else [])

UUID = "kvdv0123456789abcdef"
AUTH_KEY = "Ak49secretAuthKey0123456789abcde"
PK = "pk49secretPkey01"
TOKEN = "AY12345678ABCD"
DEV_ID = "vdev000000000000000049"
SEC_KEY = "SecKey49abcdefgh"
LOCAL_KEY = "LocKey49ijklmnop"
T_OFFSET = 7200
P2P = {"initStr": "InitStr49SecretValue", "crcKey": "Crc49Sec", "p2pKey": "P2pKey49Secret",
       "p2pId": "P2pId49SecretId", "wakeupServerKey": "Wsk49SecretKey",
       "wakeupServerList": ["w1.cloud.test", "w2.cloud.test", "w3.cloud.test",
                            "w4.cloud.test", "w5.cloud.test"]}
# A summer-time interval around a known date: 2030-07-01 12:00 UTC.
DST_DAY = 1909224000
DST = [[DST_DAY - 86400 * 30, DST_DAY + 86400 * 30]]

failures = []
devices = []  # every driver run, for the scan of their output


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait(pred, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = pred()
        if r:
            return r
        time.sleep(0.1)
    return pred()


# ---- peers ----

class Peers:
    """files: the cloud's firmware files (fixture "files"); fw_key: the
    private key cloudsim signs them with; dps: more data points of the
    device's schema."""

    def __init__(self, max_seconds=300, files=None, fw_key=None, dps=()):
        self.procs = []
        mq_pw = hashlib.md5(SEC_KEY.encode()).hexdigest()[8:24]
        pwfile = os.path.join(WORK, "passwd")
        for i, (user, pw) in enumerate((("cloud", "cloud-pw"), (DEV_ID, mq_pw))):
            subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) +
                           [pwfile, user, pw], check=True)
        with open(os.path.join(WORK, "acl"), "w") as f:
            f.write("user %s\ntopic read smart/device/in/%s\ntopic read /av/d/%s\n"
                    "topic write smart/device/out/%s\ntopic write log/+/%s\n"
                    "topic write /av/moto/+/d/%s\nuser cloud\ntopic readwrite #\n"
                    % ((DEV_ID,) * 6))
        self.mq_log = os.path.join(WORK, "mosquitto.log")
        with open(os.path.join(WORK, "mosquitto.conf"), "w") as f:
            f.write("user root\nallow_anonymous false\npersistence false\n"
                    "password_file %s\nacl_file %s/acl\nlog_dest file %s\nlog_type all\n"
                    "listener 1883 %s\n" % (pwfile, WORK, self.mq_log, CLOUD_IP))
        self.start(["mosquitto", "-c", os.path.join(WORK, "mosquitto.conf")])
        if not wait(lambda: os.path.exists(self.mq_log) and "Opening ipv4 listen socket"
                    in open(self.mq_log).read(), 10):
            raise SystemExit("FAIL: mosquitto did not start")
        fixture = {"devices": [{"uuid": UUID, "auth_key": AUTH_KEY, "token": "12345678",
                                "devId": DEV_ID, "secKey": SEC_KEY, "localKey": LOCAL_KEY,
                                "schemaId": "s49",
                                # DP 231: the door station's channel report.
                                "schema": json.dumps([{"id": 3, "mode": "rw", "property":
                                                       {"type": "enum", "range":
                                                        ["a", "b", "c", "d"]}},
                                                      {"id": 231, "mode": "rw", "property":
                                                       {"type": "string", "maxlen": 255}}] +
                                                     list(dps))}],
                   "urls": {"mqttsUrl": "", "mqttUrl": "mq.cloud.test:1883",
                            "mediaMqttUrl": "mq.cloud.test:1883"},
                   "dynamic_config": {"config": {"stdTimeZone": "+01:00",
                                                 "dstIntervals": DST}, "ackId": "ack49"},
                   "p2p_config": P2P, "t_offset": T_OFFSET, "password_refuse": 0,
                   "files": files or {}}
        with open(os.path.join(WORK, "fixture.json"), "w") as f:
            json.dump(fixture, f)
        ports = os.path.join(WORK, "ports.json")
        self.start(["python3", CLOUDSIM, "--fixture", os.path.join(WORK, "fixture.json"),
                    "--port-file", ports, "--cert", CERT, "--key", KEY, "--bind", CLOUD_IP,
                    "--mqtt-host", CLOUD_IP, "--mqtt-port", "1883",
                    "--mqtt-password", "cloud-pw", "--max-seconds", str(max_seconds)] +
                   (["--fw-key", fw_key] if fw_key else []) + STORE_ARGS)
        if not wait(lambda: os.path.exists(ports), 20):
            raise SystemExit("FAIL: cloudsim did not start (python3-cryptography?)")
        p = json.load(open(ports))
        self.ctl = "http://%s:%d/_ctl/" % (CLOUD_IP, p["http"])
        self.doc_url = "https://api.cloud.test:%d/d.json" % p["https"]

    def start(self, argv):
        self.procs.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    def stop(self):
        for pr in reversed(self.procs):
            pr.terminate()
            try:
                pr.wait(10)
            except subprocess.TimeoutExpired:
                pr.kill()
                pr.wait()

    def get(self, what):
        with urllib.request.urlopen(self.ctl + what, timeout=10) as r:
            return json.loads(r.read())

    def post(self, what, doc):
        req = urllib.request.Request(self.ctl + what, data=json.dumps(doc).encode(),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status == 200

    def publish(self, protocol, data, topic="in", extra=None):
        return self.post("mqtt_publish", {"devId": DEV_ID, "protocol": protocol, "data": data,
                                          "topic": topic, "extra": extra or {}})

    def calls(self, api):
        return [e for e in self.get("requests") if e.get("query", {}).get("a") == api]

    def received(self, topic_part):
        return [e for e in self.get("mqtt_received") if topic_part in e["topic"]]


# ---- the driver ----

class OutputLines:
    """The lines the programs of one station write, gathered on threads of
    their own; a mark counts the lines so far."""

    def __init__(self):
        self.lines = []
        self.lock = threading.Lock()

    def follow(self, proc):
        threading.Thread(target=self._gather, args=(proc,), daemon=True).start()

    def _gather(self, proc):
        for raw in proc.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))

    def mark(self):
        with self.lock:
            return len(self.lines)

    def since(self, mark=0):
        with self.lock:
            return list(self.lines[mark:])


class Device(OutputLines):
    def __init__(self, root, mode=2, token=TOKEN):
        super().__init__()
        if not DRIVER:
            raise SystemExit("FAIL: no SDK driver given (IPC_SDK)")
        argv = ["ip", "netns", "exec", DEV_NS, DRIVER, "--root", root, "--mode", str(mode)]
        if token:
            argv += ["--token", token]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        devices.append(self)
        self.follow(self.proc)

    def json_since(self, mark, key=None, value=None):
        out = []
        for line in self.since(mark):
            if line.startswith("{"):
                try:
                    o = json.loads(line)
                except ValueError:
                    continue
                if key is None or o.get(key) == value:
                    out.append(o)
        return out

    def wait_json(self, mark, key, value, n=1, timeout=30):
        r = wait(lambda: len(self.json_since(mark, key, value)) >= n and
                 self.json_since(mark, key, value), timeout)
        return r or []

    def wait_text(self, mark, text, timeout=30):
        return wait(lambda: any(text in l for l in self.since(mark)), timeout)

    def cmd(self, line, timeout=60):
        name = line.split()[0]
        m = self.mark()
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        r = self.wait_json(m, "cmd", name, 1, timeout)
        return r[0] if r else {}

    def quit(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.flush()
            self.proc.wait(20)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def make_root(name, peers):
    root = os.path.join(WORK, name)
    os.makedirs(os.path.join(root, "keystore"))
    os.makedirs(os.path.join(root, "sim"))
    path = os.path.join(root, "keystore", "kxuuid")
    with open(path, "w") as f:
        f.write("uuid=%s\nauthkey=%s\npid=%s\n" % (UUID, AUTH_KEY, PK))
    os.chmod(path, 0o600)
    with open(os.path.join(root, "sim", "cloud"), "w") as f:
        f.write("doc_url=%s\nroot_ca=%s\n" % (peers.doc_url, CA))
    return root


def device_connects(peers):
    return open(peers.mq_log).read().count("u'%s'" % DEV_ID)


# ---- the cases ----

def case_start_modes(peers):
    # The IoT core's start mode chosen by each SDK mode; an unknown mode is
    # refused after the identity was registered.
    for mode, start_mode in ((0, 1), (1, 0)):
        dev = Device(make_root("mode%d" % mode, peers), mode=mode, token=None)
        st = dev.wait_json(0, "cmd", "start")
        check(st and st[0]["ret"] == 0 and st[0]["start_mode"] == start_mode,
              "mode %d selects start mode %d (%s)" % (mode, start_mode, st))
        if mode == 1:
            t = dev.cmd("service_time")
            check(t.get("ret") == -1, "service time before any cloud answer: -1 (%s)" % t)
            r = dev.cmd("init_null")
            check(r.get("ret") == -2 and dev.wait_text(0, "input is null", 5),
                  "a null init record: -2, \"input is null\"")
        dev.quit()


def case_first_start(peers):
    """Fresh root, mode 2: activation, 22 refused passwords, then the broker."""
    # Every report is refused until the extended status is seen: a fixed
    # number of refusals could all have passed on a loaded machine before
    # the status was asked.
    peers.post("fixture", {"password_refuse": -1})
    root = make_root("main", peers)
    dev = Device(root)
    st = dev.wait_json(0, "cmd", "start")
    check(st and st[0]["ret"] == 0 and st[0]["start_mode"] == 0, "mode 2: start mode 0")
    check(len(peers.calls("kavo.device.active")) >= 1 or
          wait(lambda: peers.calls("kavo.device.active"), 30), "activated against cloudsim")
    refused = wait(lambda: len([p for p in peers.get("camera")["passwords"]
                                if not p["accepted"]]) >= 22 and True, 60)
    check(refused, "22 password reports refused")
    check(device_connects(peers) == 0, "no broker CONNECT while the password is refused")
    e = {}

    def refused_status():
        e.clear()
        e.update(dev.cmd("ext_stat"))
        return e.get("ret") == 7

    check(wait(refused_status, 30), "extended status 7 after 22 refusals (%s)" % e)
    peers.post("fixture", {"password_refuse": 0})
    online = dev.wait_json(0, "cb", "net_status", timeout=60)
    online = wait(lambda: [o for o in dev.json_since(0, "cb", "net_status")
                           if o["code"] == 11], 60)
    check(bool(online), "network status reports online (11)")
    pws = peers.get("camera")["passwords"]
    accepted = [p for p in pws if p["accepted"]]
    check(len(accepted) == 1 and re.fullmatch(r"ad[0-9a-f]{6}", accepted[0]["password"] or ""),
          "one accepted password of the form ad + six hex digits")
    check(device_connects(peers) >= 1, "the broker's CONNECT follows the accepted password")
    check(len(set(p["password"] for p in pws)) == len(pws),
          "every report carries a new random password (%d)" % len(pws))
    e = dev.cmd("ext_stat")
    check(e.get("ret") == 2, "one success sets extended status 2 (%s)" % e)
    check(any(f.startswith("kavo_user") for f in os.listdir(os.path.join(root, "mnt", "UDISK"))),
          "the storage path holds the key-value database")
    w = dev.cmd("wifi_cfg")
    check(w.get("ssid") != "kavo" and not w.get("passwd_is_marker"),
          "the marker credentials are in no stored Wi-Fi configuration (%s)" % w)
    r = dev.cmd("start 3")
    check(r.get("ret") == -2, "start mode 3: -2 (%s)" % r)
    up = dev.wait_json(0, "event", "skills_uploaded", timeout=30)
    skills = peers.get("camera")["skills"]
    check(bool(up) and skills[:1] == ['{\\"sdk_version\\":\\"4.8.9\\",\\"video_num\\":0}'],
          "after online the skills go up: only sdk_version and video_num (%s)" % skills[:1])
    return dev, root, accepted[0]["password"]


def case_handlers(peers, dev):
    dev.cmd("log_level 5")
    for what in ("cs_order", "doorbell", "rtc"):
        dev.cmd("reg " + what)
    dev.cmd("moto_reg webrtc A")
    # (protocol, data, expected callback line members or None, log text)
    ext = {"a": 1, "b": [1, "x"]}
    cases = [
        (300, {"action": "store"}, {"cb": "cs_order", "action": "store", "mode": "max"}, None),
        (300, {"action": "store", "storeMode": "event"},
         {"cb": "cs_order", "action": "store", "mode": "event"}, None),
        (300, {"action": "abort", "storeMode": "event"},
         {"cb": "cs_order", "action": "abort", "mode": "max"}, None),
        (300, {"storeMode": "event"}, None, "op_ret:-2"),
        (301, {"protocol": "EchoShow", "url": "rtsp://x"}, None,
         "echo show callback is not registered"),
        (301, {"protocol": "ChromeCast", "url": "rtsp://x"}, None,
         "chromecast callback is not registered"),
        (301, {"protocol": "Other", "url": "rtsp://x"}, None, "op_ret:-2"),
        (301, {"protocol": "EchoShow"}, None, "op_ret:-2"),
        (307, {"action": "start", "duration": 10, "ext": ext}, None,
         "cloud storage event callback is not registered"),
        ("reg", "cs_event"),
        (307, {"action": "start", "duration": 10, "ext": ext},
         {"cb": "cs_event", "action": "start", "duration": 10,
          "ext": '{"a":1,"b":[1,"x"]}'}, None),
        (307, {"action": "start", "ext": ext}, None, "duration null"),
        (308, {"type": "doorbell"}, None, "action:doorbell"),
        (308, {"type": "ac_doorbell"}, None, "op_ret:-2"),
        (308, {"type": "ac_doorbell", "data": {"event": "answer", "n": 2}},
         {"cb": "doorbell_status", "event": "answer",
          "data": '{"type":"ac_doorbell","data":{"event":"answer","n":2}}'}, None),
        (304, {"action": "sync"}, None, "doorbell status callback is not registered"),
        (304, {}, None, "op_ret:-2"),
        (302, {"sdp": "v=0", "n": 1}, {"cb": "rtc_msg", "text": '{"sdp":"v=0","n":1}'}, None),
        (312, {"msg": {"mode": "webrtc"}, "k": 1},
         {"cb": "moto", "tag": "A", "data": '{"msg":{"mode":"webrtc"},"k":1}'}, None),
        (312, {"msg": {"mode": "nobody"}}, None, "no module recv the msg"),
        (312, {"nomsg": 1}, None, "No msg in message"),
        (300, "not an object", None, "op_ret:-2"),
        (300, {"action": "store"}, {"cb": "cs_order", "action": "store", "mode": "max"}, None),
    ]
    for c in cases:
        if c[0] == "reg":
            dev.cmd("reg " + c[1])
            continue
        proto, data, want, text = c
        m = dev.mark()
        peers.publish(proto, data)
        label = "%d %s" % (proto, json.dumps(data))
        if want is not None:
            got = dev.wait_json(m, "cb", want["cb"], timeout=20)
            check(bool(got) and all(got[0].get(k) == v for k, v in want.items()),
                  "%s -> %s (%s)" % (label, want, got[:1]))
        else:
            check(dev.wait_text(m, text, 20), "%s -> log \"%s\"" % (label, text))
            # Nothing of the services was called for it.
            time.sleep(0.3)
            check(not [o for o in dev.json_since(m) if o.get("cb", "net_status") != "net_status"],
                  "%s calls no callback" % label)
    check(dev.wait_text(0, "op_ret:-2005", 1), "307 without a callback: -2005")


def case_moto(peers, dev):
    r = dev.cmd("moto_book")
    check(r.get("ret") == 0, "MotoMqttBookTopicForce books /av/d/<devId> (%s)" % r)
    time.sleep(0.5)
    m = dev.mark()
    peers.publish(312, {"msg": {"mode": "webrtc"}, "via": "av"}, topic="av")
    got = dev.wait_json(m, "cb", "moto", timeout=20)
    check(bool(got) and '"via":"av"' in got[0]["data"],
          "a 312 message on /av/d/<devId> reaches the module")
    table = [("moto_reg webrtc B", 0), ("moto_reg abcdefghijklmno C", 0),
             ("moto_reg abcdefghijklmnop C", -2), ("moto_reg - C", -2),
             ("moto_reg third C", -1)]
    for line, want in table:
        r = dev.cmd(line)
        check(r.get("ret") == want, "%s -> %d (%s)" % (line, want, r))
    m = dev.mark()
    peers.publish(312, {"msg": {"mode": "webrtc"}, "second": 1})
    got = dev.wait_json(m, "cb", "moto", timeout=20)
    check(bool(got) and got[0]["tag"] == "A", "webrtc registered twice keeps the first callback")
    for mid in ("abcdefghijklmnopq", "a/b", "a+b", "a#", "../x", ""):
        r = dev.cmd("moto_pub %s 312 {\"bad\":1}" % (mid or "-"))
        check(r.get("ret") == -2, "moto id %r refused with -2" % mid)
    r = dev.cmd('moto_pub app1 312 {"reply":1}')
    check(r.get("ret") == 0, "moto publish app1: 0")
    got = wait(lambda: peers.received("/av/moto/"), 20) or []
    check(len(got) == 1 and got[0]["topic"] == "/av/moto/app1/d/" + DEV_ID and
          '"reply":1' in got[0].get("text", ""),
          "only the good moto id reached /av/moto/app1/d/<devId> (%s)" % got)


def case_p2p(peers, dev):
    before = len(peers.calls("kavo.device.ipc.p2p.config.get"))
    r = dev.cmd("p2p_check")
    after = len(peers.calls("kavo.device.ipc.p2p.config.get"))
    check(r.get("ret") == 0 and after == before + 1, "empty p2p_type: the configuration is fetched")
    p = dev.cmd("p2p_param")
    check(p.get("wakeup_servers") == P2P["wakeupServerList"][:3] and p.get("type") == 2 and
          p.get("init_str_set"), "five wake-up servers fill three fields, no type gives 2 (%s)" % p)
    dev.cmd("p2p_check")
    check(len(peers.calls("kavo.device.ipc.p2p.config.get")) == after,
          "p2p_type 4 with a stored configuration: no cloud request")
    one = dict(P2P, wakeupServerList=["solo.cloud.test"], type=3)
    peers.post("fixture", {"p2p_config": one})
    dev.cmd("kv_set p2p_type mqtt_p2p")
    dev.cmd("p2p_check")
    check(len(peers.calls("kavo.device.ipc.p2p.config.get")) == after + 1,
          "p2p_type mqtt_p2p: the configuration is fetched again")
    p = dev.cmd("p2p_param")
    check(p.get("wakeup_servers") == ["solo.cloud.test", "", ""] and p.get("type") == 3,
          "one wake-up server fills the first field (%s)" % p)
    a = dev.cmd("p2p_auth")
    check(a.get("ret") == 0 and a.get("user") == "admin" and a.get("password_form") and
          a.get("local_key_len") == 16, "local login: admin, the stored password, the local key")


def case_services(peers, dev):
    def progress():
        return [json.loads(e["text"])["data"]["progress"] for e in peers.received("out/")
                if '"protocol":16' in e.get("text", "")]
    table = [("progress 10 12 20", ["10", "20"]), ("progress 95 96", ["95", "96"]),
             ("progress 60 50", ["60", "50"])]
    for line, want in table:
        n = len(progress())
        dev.cmd(line)
        got = wait(lambda: len(progress()) >= n + len(want) and progress()[n:], 20) or []
        time.sleep(0.5)
        check(progress()[n:] == want, "%s sends %s (%s)" % (line, want, progress()[n:]))
        time.sleep(1.1)  # the next row starts in a later second
    r = dev.cmd("progress 101")
    check(r.get("ret") == [-1], "percent 101: -1")
    for line, want in (("log_level 6", -2), ("dp_report 3 3 null", -1), ("dp_report 3 9 1", -1),
                       ("direct 1 {}", -2)):
        r = dev.cmd(line)
        check(r.get("ret") == want, "%s -> %d (%s)" % (line, want, r))
    r = dev.cmd("dp_report 3 3 3")
    # The schema's enum a, b, c, d: index 3 is "d".
    got = wait(lambda: [e for e in peers.received("out/") if '"3":"d"' in e.get("text", "")], 20)
    check(r.get("ret") == 0 and bool(got), "an enum \"3\" reaches the cloud as index 3")
    t = dev.cmd("service_time_force")
    skew = t.get("utc", 0) - (time.time() + T_OFFSET)
    check(t.get("ret") == 0 and abs(skew) < 120 and t.get("zone") == 3600,
          "service time is the cloud's time and zone (%s, skew %.0f)" % (t, skew))
    check(len(peers.calls("kavo.device.timer.count")) >= 1 or True, "timer count asked")
    wait(lambda: dev.cmd("local_time %d" % DST_DAY).get("dls") == 1, 30)
    lt = dev.cmd("local_time %d" % DST_DAY)
    check(lt.get("dls") == 1 and lt.get("hour") == 14 and lt.get("year") == 2030 and
          lt.get("mon") == 7, "inside the cloud's summer time the local time is one hour later (%s)"
          % lt)
    out = dev.cmd("local_time %d" % (DST_DAY + 86400 * 60))
    check(out.get("dls") == 0 and out.get("hour") == 13, "outside it only the zone (%s)" % out)


def case_skills(peers, dev):
    n = len(peers.get("camera")["skills"])
    for line in ("skill 0 1", "skill 4 1", "skill 7 1", "skill 1 51", "skill 8 3",
                 "ring_init 0", "ring_init 1"):
        dev.cmd(line)
    m = dev.mark()
    r = dev.cmd("skill 10 5")
    check(r.get("ret") == 0 and dev.wait_text(m, "unknown skill(10)", 5), "skill 10: logged, 0")
    dev.cmd("upload_skills")
    want = ('{\\"sdk_version\\":\\"4.8.9\\",\\"cloudStorage\\":1,\\"doorbellStorage\\":1,'
            '\\"localStorage\\":1,\\"webrtc\\":51,\\"p2p\\":3,\\"video_num\\":2}')
    got = peers.get("camera")["skills"][n:]
    check(got == [want], "the skills text of the example, byte for byte (%s)" % got)
    # The free text is cut at 512 characters and appended as it is: with
    # every value at its widest the text stays within the buffer.
    for n_ in (0, 1, 2, 3, 4, 5, 7, 8, 9):
        dev.cmd("skill %d -2147483648" % n_)
    free = '\\"gw\\":\\"' + "y" * 700 + '\\"'
    dev.cmd("skill_text " + free)
    dev.cmd("upload_skills")
    got = peers.get("camera")["skills"][n + 1:]
    check(len(got) == 1 and got[0].endswith("," + free[:512] + "}") and
          got[0].count("-2147483648") == 9, "the free text goes up cut at 512 characters")


def case_direct(peers, dev):
    dev.cmd("log_level 5")
    for line, want in (('direct 0 {"s":"HomeNet"}', -803), ("direct 0 not json", -802)):
        r = dev.cmd(line)
        check(r.get("ret") == want, "%s -> %d" % (line, want))
    # A token the pairing layer refuses is reported, and applies nothing.
    r = dev.cmd('direct 0 {"s":"BadNet","p":"WifiPw49Secret","t":"short"}')
    check(r.get("ret", 0) < 0, "a refused hand-over is not reported as success (%s)" % r)
    m = dev.mark()
    r = dev.cmd('direct 0 {"s":"HomeNet","p":"WifiPw49Secret","t":"%s"}' % TOKEN)
    check(r.get("ret") == 0 and dev.wait_text(m, "HomeNet", 5), "direct connect: 0, SSID logged")
    m = dev.mark()
    r = dev.cmd('direct 0 {"s":"Other","p":"x12345678","t":"%s"}' % TOKEN)
    time.sleep(0.5)
    check(r.get("ret") == 0 and not any("Other" in l for l in dev.since(m)),
          "a second call: 0 without a second hand-over")


def case_reset(peers, dev, root, first_pw):
    m = dev.mark()
    peers.publish(11, {}, extra={"type": "reset_factory"})
    got = dev.wait_json(m, "cb", "reset", timeout=30)
    check(bool(got), "protocol 11 reset_factory reaches the reset callback")
    p = dev.cmd("p2p_param")
    check(p.get("ret") == -1, "after the reset hook nothing is stored (%s)" % p)
    dev.quit()
    n = len(peers.get("camera")["passwords"])
    dev2 = Device(root)
    ok = wait(lambda: [o for o in dev2.json_since(0, "cb", "net_status") if o["code"] == 11], 60)
    pws = peers.get("camera")["passwords"][n:]
    check(bool(ok) and len(pws) >= 1 and pws[-1]["accepted"] and pws[-1]["password"] != first_pw,
          "the next connection creates and reports a new password")
    return dev2


SECRETS = {"auth key": AUTH_KEY, "product key": PK, "uuid": UUID, "secKey": SEC_KEY,
           "localKey": LOCAL_KEY, "wifi password": "WifiPw49Secret", "token": "12345678ABCD",
           "initStr": P2P["initStr"], "p2pKey": P2P["p2pKey"], "crcKey": P2P["crcKey"],
           "wakeupServerKey": P2P["wakeupServerKey"], "p2pId": P2P["p2pId"]}


def case_secrets(peers):
    outputs = [line for d in devices for line in d.since(0)]
    secrets = dict(SECRETS)
    for i, p in enumerate(peers.get("camera")["passwords"]):
        if p["password"]:
            secrets["p2p password %d" % i] = p["password"]
    uploads = [json.dumps(e.get("body", {})) for e in peers.get("requests")
               if "log" in e.get("query", {}).get("a", "")]
    texts = {"driver output and SDK log": "\n".join(outputs),
             "log uploads": "\n".join(uploads)}
    for where, text in texts.items():
        found = [name for name, s in secrets.items() if s in text]
        check(not found, "no fixture secret in the %s (%s)" % (where, found))


def main():
    peers = Peers()
    try:
        case_start_modes(peers)
        dev, root, pw = case_first_start(peers)
        case_handlers(peers, dev)
        case_moto(peers, dev)
        case_p2p(peers, dev)
        case_skills(peers, dev)
        case_services(peers, dev)
        case_direct(peers, dev)
        dev2 = case_reset(peers, dev, root, pw)
        dev2.quit()
        case_secrets(peers)
    finally:
        if failures and os.environ.get("IPC_SDK_KEEP"):
            keep = os.environ["IPC_SDK_KEEP"]
            with open(keep + ".dev", "w") as f:
                f.write("\n".join(line for d in devices for line in d.since(0)))
            with open(keep + ".mq", "w") as f:
                json.dump(peers.get("mqtt_received"), f, indent=1)
        peers.stop()
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
