#!/usr/bin/env python3
"""The call key reaches the phone: a press on the door station's call key
(key FIFO, MQTT online) rings, takes a 640x360 snapshot and sends the
door-bell event over MQTT, the snapshot stored in the notification store
with a signed PUT, its presigned URL on data point 154 and the generic
"ipc_doorbell" notification with its encrypted copy on data point 185.
One run per provider (s3, oss, azure); then the sub camera's path dead
(the simulated camera's "dark_node"): the door picture "req_door1.jpg" of
the resources is sent instead, and without it nothing is sent and the
failure is logged. Expiry is judged by moving the store's clock, never by
waiting. Ends with the scan of every log for the fixture's secrets.

Runs in the cloud namespace of tests/kavo_ipc_sdk/camera_netns_test.sh with
STORE_NAMES set (the store's names, its certificate and CA).
"""

import base64
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bellcam_netns as bn  # noqa: E402
import bellcam_cloud_netns as bc  # noqa: E402  (the sounds of the station)

sys.path.insert(0, os.path.join(bn.SRC, "tools", "cloudsim"))
import objstore  # noqa: E402  (the stand-in's own reading of the picture object)

check, wait, sdk, ab = bn.check, bn.wait, bn.sdk, bc.ab
CALL_KEY = 154
DOOR_PICTURE = "/usr/res/call/req_door1.jpg"
STORE_CA = base64.b64decode(open(os.environ["STORE_CA_B64"]).read()) if os.environ.get(
    "STORE_CA_B64") else b""
PROVIDERS = {
    "s3": {"provider": "s3", "ak": "AKIDCALL0057", "sk": "Sk-call-secret-s3",
           "token": "tok+call/57=&x~", "bucket": "bkt-s3", "endpoint": "s3.store.test",
           "region": "eu-test-1"},
    "oss": {"provider": "oss", "ak": "LTAIcall0057", "sk": "oss-call-secret+/=",
            "token": "osscall/tok+en=&y", "bucket": "bkt-oss", "endpoint": "oss.store.test",
            "region": "cn-test"},
    "azure": {"provider": "azure", "ak": "acct", "sk": "azure-call-unused",
              "bucket": "cont", "endpoint": ".blob.store.test", "region": ""},
}
# The raw notification data points of the device's schema.
NOTIFY_DPS = [{"id": 154, "mode": "rw", "type": "raw"}, {"id": 185, "mode": "rw", "type": "raw"}]
AZURE_SIG = "AzCallSig%2Bsecret%3D"
SECRETS = {"s3 ak": "AKIDCALL0057", "s3 sk": "Sk-call-secret-s3", "s3 token": "tok+call",
           "s3 token encoded": "tok%2Bcall", "oss ak": "LTAIcall0057",
           "oss sk": "oss-call-secret", "oss token": "osscall/tok", "oss token encoded": "osscall%2F",
           "azure signature": "AzCallSig", "azure sk": "azure-call-unused"}


def azure_token(until):
    se = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(until))
    return "?sv=2020-08-04&ss=b&srt=o&sp=rwc&se=%s&sig=%s" % (se, AZURE_SIG)


def store_host(st):
    return objstore.store_host(st)


def object_name(st, path):
    """The stand-in's name of a stored object: host, azure's container, path."""
    return store_host(st) + ("/" + st["bucket"] if st["provider"] == "azure" else "") + path


def use_store(peers, name):
    """The notification store of provider `name` in the cloud's fixture; the
    store's clock on the cloud's. Returns the storage record."""
    st = dict(PROVIDERS[name], expiration="2099-01-01T00:00:00Z", msgType=1,
              pathConfig={"log": "/log", "detect": "/detect"})
    if name == "azure":
        st["token"] = azure_token(time.time() + sdk.T_OFFSET + 3600)
    peers.post("fixture", {"storage": st, "ca_der": {store_host(st): base64.b64encode(
        STORE_CA).decode()}})
    peers.post("clock", {"offset": sdk.T_OFFSET})
    return st


def get(url):
    """(status, body) of a GET through the store's CA."""
    ctx = ssl.create_default_context(cadata=STORE_CA)
    try:
        with urllib.request.urlopen(url, context=ctx, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""
    except (urllib.error.URLError, OSError) as e:
        return str(e), b""


def objects(peers):
    return {k: base64.b64decode(v) for k, v in peers.get("objects").items()}


def mqtt_since(peers, mark):
    return peers.get("mqtt_received")[mark:]


def bell_events(entries):
    out = []
    for e in entries:
        try:
            doc = json.loads(e.get("text", ""))
        except ValueError:
            continue
        if isinstance(doc, dict) and doc.get("protocol") == 43:
            out.append(doc.get("data", {}))
    return out


def raw_dps(entries, dp):
    return [e["raw_dps"][dp] for e in entries if dp in e.get("raw_dps", {})]


def store_puts(peers, mark):
    return [e for e in peers.get("requests")[mark:] if e.get("store") and e["method"] == "PUT"]


def ffprobe(data):
    with tempfile.NamedTemporaryFile(suffix=".jpeg", dir=sdk.WORK) as f:
        f.write(data)
        f.flush()
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name,width,height", "-of", "json", f.name],
                           capture_output=True, text=True)
    try:
        s = json.loads(r.stdout)["streams"][0]
        return s["codec_name"], s["width"], s["height"]
    except (ValueError, KeyError, IndexError):
        return None


def url_expiry(st, url):
    """The store-clock second after which the presigned URL is refused."""
    q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True))
    if st["provider"] == "s3":
        return objstore.amz_time(q["X-Amz-Date"]) + int(q["X-Amz-Expires"])
    if st["provider"] == "oss":
        return int(q["Expires"])
    return objstore.amz_time(q["se"].replace("-", "").replace(":", ""))  # the token's own end


def store_clock_at(peers, t):
    """The store's clock at cloud second t (its offset from the host's)."""
    peers.post("clock", {"offset": t - time.time()})


class Press:
    """One press of the call key on a running station and what the cloud got
    for it."""

    def __init__(self, st, peers):
        self.st, self.peers = st, peers
        self.mq = len(peers.get("mqtt_received"))
        self.req = len(peers.get("requests"))
        self.out = st.mark()
        fd = os.open(st.path("/dev/input/event0"), os.O_RDWR)
        os.write(fd, ab.key_event(CALL_KEY, 1))
        os.write(fd, ab.key_event(CALL_KEY, 0))
        os.close(fd)

    def job_done(self, timeout=60):
        """True once the event job of the press has ended."""
        return wait(lambda: any("ipc_event_thread" in l and "<<--" in l
                                for l in self.st.since(self.out)), timeout)

    def events(self):
        return bell_events(mqtt_since(self.peers, self.mq))

    def dp(self, dp, timeout=30):
        return wait(lambda: raw_dps(mqtt_since(self.peers, self.mq), dp), timeout) or []


def start_station(peers, root=None):
    st = bn.Station(peers, root=root)
    if root is None:
        bc.dress(st)
    try:
        os.unlink(st.path("/sim/speaker.wav"))
    except OSError:
        pass
    st.start()
    if not check(bool(st.wait_online(0, 90)), "bellcam comes online over MQTT"):
        return st, False
    check(st.wait_text("upload skill...", 0, 30), "the services after online started")
    return st, True


def judge_delivery(peers, st, store, press, picture, sent, label):
    """The event, the stored picture, 154 and 185 of one press whose picture
    is `picture` (None: the snapshot, judged by ffprobe). Returns the URL
    and file keys sent (for the scan)."""
    events = wait(lambda: press.events(), 30) or []
    check(len(events) == 1 and events[0].get("etype") == "doorbell" and
          events[0].get("devId") == sdk.DEV_ID and
          events[0].get("filename") == "%s.jpeg" % events[0].get("time"),
          "%s: the MQTT door-bell event (protocol 43, doorbell, <t>.jpeg) (%s)" % (label, events))
    if not events:
        return
    t = events[0]["time"]
    path = "/detect/%s.jpeg" % t
    urls = press.dp("154")
    msgs = press.dp("185")
    sent += urls
    puts = store_puts(peers, press.req)
    stored = objects(peers).get(object_name(store, path))
    check(stored is not None and any(p["path"].endswith(path) and p.get("verified") for p in puts),
          "%s: the picture stored at %s with a verified PUT (%s)" % (
              label, path, [(p["path"], p.get("reason")) for p in puts]))
    if stored is None:
        return
    if picture is None:
        check(ffprobe(stored) == ("mjpeg", 640, 360),
              "%s: the stored snapshot is mjpeg 640x360 (%s)" % (label, ffprobe(stored)))
    else:
        check(stored == picture, "%s: the stored picture is the door picture" % label)
    # 154: the presigned URL of that object, served until its expiry by the
    # store's clock and refused one second later.
    check(len(urls) == 1 and urls[0].startswith("https://") and
          urllib.parse.urlsplit(urls[0]).path.endswith(path),
          "%s: one presigned URL of %s on 154" % (label, path))
    if urls:
        end = url_expiry(store, urls[0])
        if store["provider"] != "azure":
            signed = end - 60
            store_clock_at(peers, signed + 58)
            code, body = get(urls[0])
            check(code == 200 and body == stored, "%s: 154's URL serves the picture 58 s after "
                  "signing (%s; signed %d s after the event)" % (label, code, signed - int(t)))
            store_clock_at(peers, signed + 61)
        else:
            store_clock_at(peers, end - 2)
            code, body = get(urls[0])
            check(code == 200 and body == stored,
                  "%s: 154's URL serves the picture within its token (%s)" % (label, code))
            store_clock_at(peers, end + 1)
        code, _ = get(urls[0])
        check(code == 403, "%s: after expiry 154's URL gets 403 (%s)" % (label, code))
        peers.post("clock", {"offset": sdk.T_OFFSET})
    # 185: the generic notification whose one file opens to the same bytes.
    check(len(msgs) == 1, "%s: one message on 185 (%d)" % (label, len(msgs)))
    if not msgs:
        return
    try:
        m = json.loads(msgs[0])
    except ValueError:
        m = {}
    files = m.get("files") or []
    check(m.get("v") == "3.0" and m.get("cmd") == "ipc_doorbell" and m.get("type") == "image" and
          m.get("with") == "resources" and m.get("bucket") == store["bucket"] and len(files) == 1,
          "%s: 185 carries the ipc_doorbell notification (%s)" % (
              label, {k: v for k, v in m.items() if k != "files"}))
    if len(files) == 1:
        obj, key = files[0]
        sent.append(key)
        check(obj != path, "%s: the encrypted copy is an object of its own (%s)" % (label, obj))
        copy = objects(peers).get(object_name(store, obj))
        plain = objstore.open_picture(copy or b"", key)
        check(plain == stored, "%s: 185's object decrypts to the picture's bytes" % label)


def run_provider(peers, name, root, sent):
    store = use_store(peers, name)
    st, ok = start_station(peers, root)
    if ok:
        press = Press(st, peers)
        ring = lambda: ab.tone_stretch(ab.speaker_samples(st, 60), bc.TONES["Rings_01.mp3"])
        check(wait(lambda: ring()[0] >= 1.5, 15), "%s: the ring tone sounds (%s)" % (name, ring(),))
        check(press.job_done(), "%s: the event job ends" % name)
        judge_delivery(peers, st, store, press, None, sent, name)
    st.stop()
    return st.root


def door_picture():
    """A JPEG of its own size (320x240) for the resources' door picture."""
    path = os.path.join(sdk.WORK, "door.jpg")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240", "-frames:v", "1", path], check=True)
    return open(path, "rb").read()


def run_dark_camera(peers, root, sent, door):
    """The sub camera delivers nothing: the door picture (when there is
    one) goes instead; without it nothing is sent and the failures are
    logged."""
    label = "door picture" if door else "no door picture"
    store = use_store(peers, "s3")
    with open(os.path.join(root, "sim", "camera"), "w") as f:
        f.write("dark_node=1\n")
    if door:
        os.makedirs(os.path.dirname(root + DOOR_PICTURE), exist_ok=True)
        with open(root + DOOR_PICTURE, "wb") as f:
            f.write(door)
    st, ok = start_station(peers, root)
    if ok:
        press = Press(st, peers)
        check(press.job_done(), "%s: the event job ends" % label)
        out = "\n".join(st.since(press.out))
        check("snapshot fail" in out, "%s: the failed snapshot is logged" % label)
        if door:
            judge_delivery(peers, st, store, press, door, sent, label)
        else:
            check("%s file not exist." % DOOR_PICTURE in out, "%s: the missing file is logged" % label)
            # The backend was never asked (the job is over), so nothing can
            # be on its way to the cloud.
            check("send kavo event: 0" not in out, "%s: no request reaches the backend" % label)
            check(not press.events() and not store_puts(peers, press.req) and
                  not raw_dps(mqtt_since(peers, press.mq), "154") and
                  not raw_dps(mqtt_since(peers, press.mq), "185"),
                  "%s: no event, no PUT, no 154, no 185" % label)
    st.stop()
    for p in (os.path.join(root, "sim", "camera"), root + DOOR_PICTURE):
        if os.path.exists(p):
            os.unlink(p)


def main():
    if not STORE_CA:
        print("FAIL: run through camera_netns_test.sh with STORE_NAMES")
        return 1
    ab.TONES.clear()
    ab.TONES.update(bc.TONES)
    peers = bn.start_peers(max_seconds=900, dps=NOTIFY_DPS)
    sent = []
    try:
        root = None
        for name in ("s3", "oss", "azure"):
            root = run_provider(peers, name, root, sent)
        run_dark_camera(peers, root, sent, door_picture())
        run_dark_camera(peers, root, sent, None)
        secrets = dict(SECRETS)
        secrets.update({"sent %d" % i: s for i, s in enumerate(sent)})
        bn.scan_secrets(peers, secrets)
    finally:
        status = bn.finish(peers)
    return status


if __name__ == "__main__":
    sys.exit(main())
