#!/usr/bin/env python3
"""Local stand-in for the cloud service the door station talks to.

Serves, on ports of its own (0 = ephemeral, written to --port-file):
  * the signed HTTPS API on "/d.json": verifies every request's MD5
    signature over the sorted query parameters and the device's key,
    decrypts the hex AES-128-ECB body, checks that the body's "t" equals the
    query's "t", answers signed and encrypted results; faults can be set per
    API for tests;
  * a file server ("/files/<name>", plain HTTP and HTTPS) with Range
    support and fault modes (connection cut, Range ignored, no ranges,
    bytes past the file);
  * an object store (HTTPS PUT to "<bucket>.<endpoint>/<path>/<name>",
    named by Host and path) that keeps every body;
  * with --store-port/--store-cert/--store-key, the object store of the
    storage configuration (objstore.py) on an HTTPS server of its own, for
    the store's virtual-host names: every PUT verified in the provider's
    scheme, presigned GETs checked and refused once expired;
  * a control interface on the plain HTTP port ("/_ctl/..."): the log of
    every request, fault settings, published file digests.

Fixture (JSON): "devices" [{uuid, auth_key, token, devId, secKey, localKey,
schemaId, schema, timers, timer_count, timer_fetch_time}], "files" {name: {path, type, version,
silent (offered by the silent check), hmac_case "upper", md5_case "upper",
sign_tamper (signed over other bytes), omit [members], tamper}}, "urls"
(answer of the URL configuration; default: this server's own names),
"restriction" (the restriction query's result),
"url_config_drop" [members left out of it], "dynamic_config" (answer of
the dynamic configuration), "storage", "storage_key" (the storage
secret's "encryptKey"), "ca_der" {domain: base64 DER}, "faults" {api: fault}, "file_modes" {name: mode}, "t_offset".
Faults: kind wrong_sign | plain | error (code, msg) | no_code | chunked (pad)
| not_json | bad_base64 | bad_cipher_len | truncated | oversize (size) |
oversize_chunked (size) | close (no answer at all); drop [top-level
members]; t_offset; delay (seconds before answering); times (the fault
answers that many calls, then clears); result_drop [members of the
answer's result]. File modes:
cut_after (bytes, cut_times), ignore_range_on_resume, no_ranges, extra
(bytes past the file). Timers: "timer_count" overrides the count the
timer count answers (default: the number of timers), "timer_fetch_time"
its "lastFetchTime" (default: the clock). Calls the catalogue does not
know (the camera's own calls among them) are answered with an empty
result and kept with their API name, version and body. Control: POST
/_ctl/faults, /_ctl/file_modes, /_ctl/clear, /_ctl/fixture (top-level fixture members replaced),
/_ctl/file_spec {name: members of its spec replaced}, /_ctl/timers {devId,
timers, timer_count, timer_fetch_time} (members given replace the
device's), /_ctl/put_faults {faults: [...]}, /_ctl/clock {offset} (the
store's clock), /_ctl/objects_clear; GET /_ctl/requests, /_ctl/objects
({name: base64 body}).

Camera calls: the P2P configuration (fixture "p2p_config", the answer's
result), the password update (knob "password_refuse": refuse that many
calls, -1 every call; each call is kept with its outcome in "passwords"),
the skill update (the "skill" text kept as received in "skills"). GET
/_ctl/camera gives {"passwords", "skills"}.

MQTT side (--mqtt-port, --mqtt-user, --mqtt-password; the broker on
--mqtt-host): POST /_ctl/mqtt_publish {devId, protocol, data, topic "in"
(the device's "smart/device/in/<devId>", default) | "av" ("/av/d/<devId>"),
extra {top-level members}} packs the body with the cloud's payload encoder
(payload.py, 2.2 under the device's localKey) and publishes it; every
message on the broker is read and kept (decoded when it is a device's
payload, else as text; a DP report's raw notification data points 154 and
185 also decoded from base64 into "raw_dps" {dp: text}); GET
/_ctl/mqtt_received.

Phone app side (plain HTTP port, app_api.py): the P2P login and server
tokens a phone gets ("/app/p2p", fixture "app_tokens"), and its P2P
signalling to and from the device ("/app/signal").

Its crypto is Python's own (hashlib, hmac, cryptography), never the device
code, so a mistake shared with the device cannot hide. Runs at most
--max-seconds and is stopped by its pid (SIGTERM).
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import subprocess
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payload  # noqa: E402  the cloud's payload encoder
import app_api  # noqa: E402  what the phone app asks for
import objstore  # noqa: E402  the object store with the providers' signing schemes

URL_KEYS = ("httpUrl", "httpsUrl", "httpsPSKUrl", "mqttsUrl", "mqttUrl", "mediaMqttUrl")


def key16(key):
    raw = key.encode()[:16]
    return raw + b"\0" * (16 - len(raw))


def aes_ecb_encrypt(key, data):
    p = padding.PKCS7(128).padder()
    data = p.update(data) + p.finalize()
    e = Cipher(algorithms.AES(key16(key)), modes.ECB()).encryptor()
    return e.update(data) + e.finalize()


def aes_ecb_decrypt(key, data):
    d = Cipher(algorithms.AES(key16(key)), modes.ECB()).decryptor()
    out = d.update(data) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    return u.update(out) + u.finalize()


def md5_hex(text):
    return hashlib.md5(text.encode()).hexdigest()


def request_sign(params, key):
    items = sorted((k, v) for k, v in params.items() if k != "sign")
    return md5_hex("".join("%s=%s||" % (k, v) for k, v in items) + key)


def file_digest(key, data):
    """HMAC-SHA256 under key of the upper-case hex SHA-256 of data."""
    inner = hashlib.sha256(data).hexdigest().upper().encode()
    return hmac.new(key.encode(), inner, hashlib.sha256).hexdigest()


class Cloud:
    """State shared by every handler thread."""

    def __init__(self, fixture):
        self.lock = threading.Lock()
        self.fixture = fixture
        self.devices = fixture.get("devices", [])
        self.faults = dict(fixture.get("faults", {}))
        self.file_modes = dict(fixture.get("file_modes", {}))
        self.requests = []
        self.files = {}
        for name, spec in fixture.get("files", {}).items():
            with open(spec["path"], "rb") as f:
                self.files[name] = (f.read(), spec)
        self.custom = []
        self.objects = {}
        self.passwords = []
        self.skills = []
        self.mqtt = None
        self.mqtt_received = []
        self.mqtt_seq = 1000
        self.store = objstore.Store(self)
        self.fw_key = None  # release signing key of the firmware files (PEM path)

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def device_for(self, params):
        """(device, key) naming the request's signer, or (None, None)."""
        for d in self.devices:
            if "devId" in params and params["devId"] == d.get("devId"):
                return d, d["secKey"]
            if "devId" not in params and params.get("uuid") == d.get("uuid"):
                return d, d["auth_key"]
        return None, None


def make_handler(cloud):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):  # quiet: tests read /_ctl/requests
            pass

        # ---- helpers ----
        def send_body(self, code, body, ctype="application/json", chunked=False,
                      length=None, extra_headers=()):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            for k, v in extra_headers:
                self.send_header(k, v)
            self.send_header("Connection", "close")
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(body), 1000):
                    piece = body[i:i + 1000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.send_header("Content-Length", str(len(body) if length is None else length))
                self.end_headers()
                self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True

        def read_body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n > 0 else b""

        # ---- dispatch ----
        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            try:
                if getattr(self.server, "is_store", False):
                    return self.store_get()
                if path.startswith("/files/"):
                    return self.serve_file(path[len("/files/"):])
                if path == "/_ctl/requests" and self.is_ctl():
                    with cloud.lock:
                        body = json.dumps(cloud.requests).encode()
                    return self.send_body(200, body)
                if path == "/_ctl/objects" and self.is_ctl():
                    with cloud.lock:
                        body = json.dumps({k: base64.b64encode(v).decode()
                                           for k, v in cloud.store.objects.items()}).encode()
                    return self.send_body(200, body)
                if path == "/_ctl/camera" and self.is_ctl():
                    with cloud.lock:
                        body = json.dumps({"passwords": cloud.passwords,
                                           "skills": cloud.skills}).encode()
                    return self.send_body(200, body)
                if path.startswith("/app/") and self.is_ctl():
                    return self.app("GET")
                if path == "/_ctl/mqtt_received" and self.is_ctl():
                    with cloud.lock:
                        body = json.dumps(cloud.mqtt_received).encode()
                    return self.send_body(200, body)
                self.send_body(404, b"{}")
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            try:
                if path.startswith("/_ctl/") and self.is_ctl():
                    return self.control(path[len("/_ctl/"):])
                if path.startswith("/app/") and self.is_ctl():
                    return self.app("POST")
                if path.endswith("/d.json"):
                    return self.api()
                self.send_body(404, b"{}")
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def do_PUT(self):
            if getattr(self.server, "is_store", False):
                return self.store_put()
            # Object store: the bucket and endpoint are the Host, the object
            # is the path; bodies are kept for the tests.
            try:
                body = self.read_body()
                entry = {"method": "PUT", "host": self.headers.get("Host", ""),
                         "path": urllib.parse.urlsplit(self.path).path,
                         "content_type": self.headers.get("Content-Type", ""),
                         "length": len(body), "sha256": hashlib.sha256(body).hexdigest()}
                cloud.record(entry)
                with cloud.lock:
                    cloud.objects[(entry["host"], entry["path"])] = body
                self.send_body(200, b"")
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def app(self, method):
            body = self.read_body() if method == "POST" else b""
            code, doc = app_api.handle(cloud, method, self.path, body)
            self.send_body(code, json.dumps(doc).encode())

        # ---- object store (its own HTTPS server on the store's names) ----
        def store_headers(self):
            return {k.lower(): v for k, v in self.headers.items()}

        def store_put(self):
            try:
                host = self.headers.get("Host", "")
                fault = cloud.store.next_put_fault()
                n = int(self.headers.get("Content-Length") or 0)
                entry = {"method": "PUT", "store": True, "host": host,
                         "path": self.path.partition("?")[0], "length": n,
                         "headers": sorted(self.store_headers())}
                if fault.get("kind") == "close":
                    self.rfile.read(n // 2)
                    entry["reason"] = "closed by the script"
                    cloud.record(entry)
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                body = self.rfile.read(n) if n > 0 else b""
                entry["sha256"] = hashlib.sha256(body).hexdigest()
                if "status" in fault:
                    entry["reason"] = "scripted status %d" % int(fault["status"])
                    cloud.record(entry)
                    return self.send_body(int(fault["status"]), b"")
                reason = cloud.store.put(host, self.path, self.store_headers(), body)
                entry["reason"] = reason
                entry["verified"] = reason == "ok"
                cloud.record(entry)
                self.send_body(200 if reason == "ok" else 403, b"")
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass

        def store_get(self):
            host = self.headers.get("Host", "")
            code, body, reason = cloud.store.get(host, self.path)
            cloud.record({"method": "GET", "store": True, "host": host,
                          "path": self.path.partition("?")[0], "status": code,
                          "reason": reason})
            self.send_body(code, body, ctype="application/octet-stream")

        def is_ctl(self):
            return not isinstance(self.connection, ssl.SSLSocket)

        def control(self, what):
            doc = json.loads(self.read_body() or b"{}")
            if what == "mqtt_publish":
                ok_ = cloud.mqtt is not None and cloud.mqtt.publish(cloud, doc)
                return self.send_body(200 if ok_ else 500, b"{}")
            with cloud.lock:
                if what == "faults":
                    cloud.faults = doc
                elif what == "file_modes":
                    cloud.file_modes = doc
                elif what == "clear":
                    cloud.requests = []
                elif what == "put_faults":
                    cloud.store.put_faults = list(doc.get("faults", []))
                elif what == "clock":
                    cloud.store.clock_offset = float(doc.get("offset", 0))
                elif what == "objects_clear":
                    cloud.store.objects = {}
                elif what == "fixture":
                    cloud.fixture.update(doc)
                elif what == "file_spec":
                    for name, upd in doc.items():
                        cloud.files[name][1].update(upd)
                elif what == "timers":
                    for d in cloud.devices:
                        if d.get("devId") == doc.get("devId"):
                            for k in ("timers", "timer_count", "timer_fetch_time"):
                                if k in doc:
                                    d[k] = doc[k]
            self.send_body(200, b"{}")

        # ---- signed API ----
        def api(self):
            split = urllib.parse.urlsplit(self.path)
            params = dict(urllib.parse.parse_qsl(split.query, keep_blank_values=True))
            raw = self.read_body()
            entry = {"method": "POST", "path": split.path, "raw_query": split.query,
                     "query": params, "verified": False}
            dev, key = cloud.device_for(params)
            if dev is None:
                entry["reason"] = "unknown device"
                cloud.record(entry)
                return self.send_body(200, json.dumps({"e": False, "success": False,
                                                       "errorCode": "DEV_ID_ILLEGAL"}).encode())
            reason = self.verify(params, raw, key, entry)
            entry["reason"] = reason
            entry["verified"] = reason == "ok"
            cloud.record(entry)
            api = params.get("a", "")
            with cloud.lock:
                fault = dict(cloud.faults.get(api, {}))
                # "times": the fault answers that many calls, then clears.
                if "times" in fault and reason == "ok":
                    left = int(fault["times"]) - 1
                    if left <= 0:
                        cloud.faults.pop(api, None)
                    else:
                        cloud.faults[api]["times"] = left
            if reason != "ok":
                doc = {"success": False, "errorCode": "signature error", "errorMsg": reason}
            else:
                doc = self.call(api, dev, entry.get("body", {}))
            self.answer(doc, key, fault)

        def verify(self, params, raw, key, entry):
            if "sign" not in params or params["sign"] != request_sign(params, key):
                return "bad sign"
            form = urllib.parse.parse_qs(raw.decode("latin-1"), keep_blank_values=True)
            hexdata = form.get("data", [""])[0]
            if not hexdata or hexdata != hexdata.upper():
                return "body is not upper-case hex"
            try:
                body = json.loads(aes_ecb_decrypt(key, bytes.fromhex(hexdata)))
            except ValueError as exc:
                return "body does not decrypt: %s" % exc
            entry["body"] = body
            if body.get("t") != int(params.get("t", "-1")):
                return "body t differs from query t"
            return "ok"

        def call(self, api, dev, body):
            # The device's Host header names no port: answers carry our own.
            name = self.headers.get("Host", "localhost").split(":")[0]
            host = "%s:%d" % (name, self.server.server_address[1])
            handler = API.get(api)
            if handler is None:
                with cloud.lock:
                    cloud.custom.append({"a": api, "v": self.api_version(), "body": body})
                return {"success": True, "result": {}}
            return handler(cloud, dev, body, host)

        def api_version(self):
            query = urllib.parse.urlsplit(self.path).query
            return dict(urllib.parse.parse_qsl(query, keep_blank_values=True)).get("v", "")

        def answer(self, doc, key, fault):
            if fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if fault.get("kind") == "close":
                self.close_connection = True
                return
            now = int(time.time()) + int(fault.get("t_offset", cloud.fixture.get("t_offset", 0)))
            kind = fault.get("kind", "")
            if kind == "error":
                doc = {"success": False, "errorCode": fault["code"]}
                if "msg" in fault:
                    doc["errorMsg"] = fault["msg"]
            elif kind == "no_code":
                doc = {"success": False}
            for m in fault.get("result_drop", []):
                if isinstance(doc.get("result"), dict):
                    doc["result"].pop(m, None)
            if kind == "chunked":
                doc.setdefault("result", {})["pad"] = "x" * int(fault.get("pad", 100000))
            doc["t"] = now
            if kind == "plain":
                top = dict(doc, e=False)
            else:
                cipher = aes_ecb_encrypt(key, json.dumps(doc).encode())
                result = base64.b64encode(cipher).decode()
                if kind == "bad_base64":
                    result = "!!!not*base64!!!"
                elif kind == "bad_cipher_len":
                    result = base64.b64encode(os.urandom(20)).decode()
                sign = md5_hex("result=%s||t=%d||%s" % (result, now, key))
                if kind == "wrong_sign":
                    sign = sign[:-1] + ("0" if sign[-1] != "0" else "1")
                top = {"result": result, "t": now, "sign": sign, "success": True}
            for m in fault.get("drop", []):
                top.pop(m, None)
            body = json.dumps(top).encode()
            if kind == "not_json":
                body = b"<html>gateway error</html>"
            if kind in ("oversize", "oversize_chunked"):
                body = b"{\"pad\":\"" + b"y" * int(fault.get("size", 10 << 20)) + b"\"}"
            if kind == "truncated":
                return self.send_body(200, body, length=len(body) + 100)
            self.send_body(200, body, chunked=kind in ("chunked", "oversize_chunked"))

        # ---- file server ----
        def serve_file(self, name):
            entry = {"method": "GET", "path": self.path, "range": self.headers.get("Range")}
            cloud.record(entry)
            if name not in cloud.files:
                return self.send_body(404, b"")
            data, _ = cloud.files[name]
            with cloud.lock:
                mode = cloud.file_modes.setdefault(name, {})
                cut = mode.get("cut_after")
                if cut is not None and mode.get("cut_times", 1) > 0:
                    mode["cut_times"] = mode.get("cut_times", 1) - 1
                else:
                    cut = None
                mode = dict(mode)
            start, end = 0, len(data) - 1
            rng = self.headers.get("Range")
            partial = False
            if rng and rng.startswith("bytes=") and not mode.get("no_ranges"):
                s, _, e = rng[len("bytes="):].partition("-")
                start = int(s)
                end = min(int(e) if e else len(data) - 1, len(data) - 1)
                partial = not (start > 0 and mode.get("ignore_range_on_resume"))
                if not partial:
                    start, end = 0, len(data) - 1
            if spec_of(cloud, name).get("tamper"):
                data = data[:len(data) // 2] + bytes([data[len(data) // 2] ^ 0x01]) + \
                    data[len(data) // 2 + 1:]
            body = data[start:end + 1] + b"z" * int(mode.get("extra", 0))
            headers = [("Accept-Ranges", "none" if mode.get("no_ranges") else "bytes")]
            code = 200
            if partial:
                code = 206
                headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, len(data))))
            if cut is not None:
                self.send_response(code)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:int(cut)])
                self.wfile.flush()
                self.close_connection = True
                return
            self.send_body(code, body, ctype="application/octet-stream", extra_headers=headers)

    return Handler


def spec_of(cloud, name):
    return cloud.files[name][1]


# ---- API catalogue: (cloud, device, request body, Host) -> answer doc ----

def ok(result=None):
    return {"success": True, "result": {} if result is None else result}


def api_config_get(cloud, dev, body, host):
    urls = dict(cloud.fixture.get("urls", {}))
    base = "https://%s/d.json" % host
    defaults = {"httpUrl": base, "httpsUrl": base, "httpsPSKUrl": base,
                "mqttsUrl": "mq.cloud.test:8883", "mqttUrl": "mq.cloud.test:1883",
                "mediaMqttUrl": "mq.cloud.test:1883"}
    for k in URL_KEYS:
        urls.setdefault(k, defaults[k])
    for k in cloud.fixture.get("url_config_drop", []):
        urls.pop(k, None)
    urls.setdefault("stdTimeZone", "+01:00")
    return ok(urls)


def api_active(cloud, dev, body, host):
    if body.get("token") != dev.get("token"):
        return {"success": False, "errorCode": "TOKEN_INVALID", "errorMsg": "bad token"}
    return ok({"devId": dev["devId"], "secKey": dev["secKey"], "localKey": dev["localKey"],
               "schemaId": dev.get("schemaId", "s0001"), "schema": dev.get("schema", "[]")})


def release_signature(key_path, data):
    """Base64 of the release key's detached signature over data: ECDSA
    P-256 over SHA-256, DER."""
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return base64.b64encode(key.sign(data, ec.ECDSA(hashes.SHA256()))).decode()


def upgrade_info(cloud, dev, host, name, data, spec):
    """The upgrade record of a published file: the keyed digest ("hmac"),
    the MD5 ("md5") and, with a release key (--fw-key), the detached
    signature ("sign"). Its spec may ask for the digest or the MD5 in upper
    case ("hmac_case", "md5_case"), for a signature over other bytes
    ("sign_tamper"), for members left out ("omit") and for an image that
    differs from its digest ("tamper": the file served has one byte
    flipped, the digest is of the original)."""
    digest = file_digest(dev["secKey"], data)
    if spec.get("hmac_case") == "upper":
        digest = digest.upper()
    md5 = hashlib.md5(data).hexdigest()
    if spec.get("md5_case") == "upper":
        md5 = md5.upper()
    info = {"url": "https://%s/files/%s" % (host, name), "size": str(len(data)),
            "version": spec.get("version", "1.0.0"), "type": spec.get("type", 0),
            "hmac": digest, "md5": md5}
    if cloud.fw_key:
        signed = data + b"other" if spec.get("sign_tamper") else data
        info["sign"] = release_signature(cloud.fw_key, signed)
    for k in spec.get("omit", []):
        info.pop(k, None)
    return info


def api_upgrade_get(cloud, dev, body, host):
    for name, (data, spec) in cloud.files.items():
        if spec.get("type", 0) == body.get("type"):
            return ok(upgrade_info(cloud, dev, host, name, data, spec))
    return ok({})


def api_silent_get(cloud, dev, body, host):
    for name, (data, spec) in cloud.files.items():
        if spec.get("silent"):
            return ok(upgrade_info(cloud, dev, host, name, data, spec))
    return ok({})


def api_dynamic_config(cloud, dev, body, host):
    return ok(cloud.fixture.get("dynamic_config",
                                {"config": {"stdTimeZone": "+01:00"}, "ackId": "ack1"}))


def api_timer_count(cloud, dev, body, host):
    with cloud.lock:
        count = dev.get("timer_count", len(dev.get("timers", [])))
        fetch = dev.get("timer_fetch_time", int(time.time()))
    return ok({"count": count, "lastFetchTime": fetch})


def api_timer_get(cloud, dev, body, host):
    with cloud.lock:
        timers = list(dev.get("timers", []))
    off, lim = int(body.get("offset", 0)), int(body.get("limit", 10))
    return ok({"timers": timers[off:off + lim], "count": len(timers)})


def api_storage_config(cloud, dev, body, host):
    return ok(dict(cloud.fixture.get("storage", {}), type=body.get("type")))


def api_p2p_config(cloud, dev, body, host):
    with cloud.lock:
        return ok(cloud.fixture.get("p2p_config", {}))


def api_password_update(cloud, dev, body, host):
    with cloud.lock:
        left = int(cloud.fixture.get("password_refuse", 0))
        refuse = left != 0
        if left > 0:
            cloud.fixture["password_refuse"] = left - 1
        cloud.passwords.append({"password": body.get("password"), "accepted": not refuse,
                                "time": time.time()})
    if refuse:
        return {"success": False, "errorCode": "PASSWORD_UPDATE_REFUSED"}
    return ok()


def api_skill_update(cloud, dev, body, host):
    with cloud.lock:
        cloud.skills.append(body.get("skill"))
    return ok()


def api_certificate(cloud, dev, body, host):
    der = cloud.fixture.get("ca_der", {}).get(body.get("domain", ""), "")
    return ok(der)


API = {
    "kavo.device.config.get": api_config_get,
    "kavo.device.active": api_active,
    "kavo.device.region.config.get": api_config_get,
    "kavo.device.timer.count": api_timer_count,
    "kavo.device.timer.get": api_timer_get,
    "kavo.device.upgrade.get": api_upgrade_get,
    "kavo.device.upgrade.silent.get": api_silent_get,
    "kavo.device.upgrade.status.update": lambda c, d, b, h: ok(),
    "kavo.device.versions.update": lambda c, d, b, h: ok(),
    "kavo.device.dynamic.config.get": api_dynamic_config,
    "kavo.device.dynamic.config.ack": lambda c, d, b, h: ok(),
    "kavo.device.skill.update": api_skill_update,
    "kavo.device.ipc.p2p.config.get": api_p2p_config,
    "kavo.device.ipc.password.update": api_password_update,
    "kavo.device.storage.config.get": api_storage_config,
    "kavo.device.domain.certificate.get": api_certificate,
    "kavo.device.delete.status.get": lambda c, d, b, h: ok(),
    "kavo.device.reset": lambda c, d, b, h: ok(),
    "kavo.device.property.save": lambda c, d, b, h: ok(),
    "kavo.device.timer.log.upload": lambda c, d, b, h: ok(),
    "kavo.device.log.report": lambda c, d, b, h: ok(),
    "kavo.device.restriction.config.get": lambda c, d, b, h: ok(
        c.fixture.get("restriction", {"limit": 0})),
    "kavo.device.token.create": lambda c, d, b, h: ok({"token": "tk0001"}),
    "kavo.device.ipc.storage.secret.get": lambda c, d, b, h: ok(
        {"encryptKey": c.fixture.get("storage_key", "0123456789abcdef")}),
    "quor.online.debug.log": lambda c, d, b, h: ok(),
}


# Raw data points whose bytes are a notification: 154 the snapshot's
# download URL, 185 the JSON message naming the stored objects.
NOTIFICATION_DPS = ("154", "185")


def notification_dps(text):
    """{dp: decoded text} of the notification data points a device's DP
    report (protocol 4) carries as base64, or {}."""
    try:
        doc = json.loads(text)
    except ValueError:
        return {}
    if not isinstance(doc, dict) or doc.get("protocol") != 4:
        return {}
    data = doc.get("data")
    dps = data.get("dps") if isinstance(data, dict) else None
    out = {}
    for dp in NOTIFICATION_DPS:
        value = dps.get(dp) if isinstance(dps, dict) else None
        if isinstance(value, str):
            try:
                out[dp] = base64.b64decode(value, validate=True).decode("utf-8")
            except (ValueError, UnicodeDecodeError) as e:
                out[dp] = {"error": str(e)}
    return out


class MqttSide:
    """The cloud's MQTT client: publishes through mosquitto_pub, reads every
    topic through one mosquitto_sub (stopped by its pid at exit)."""

    def __init__(self, host, port, user, password, workdir):
        self.base = ["-h", host, "-p", str(port), "-u", user, "-P", password]
        self.workdir = workdir
        self.sub = subprocess.Popen(["mosquitto_sub"] + self.base +
                                    ["-i", "cloudsim-sub", "-t", "#", "-F", "%t %x"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def start_reader(self, cloud):
        threading.Thread(target=self.read, args=(cloud,), name="cloudsim-mq",
                         daemon=True).start()

    def read(self, cloud):
        for line in self.sub.stdout:
            parts = line.decode("latin-1").split()
            if len(parts) != 2:
                continue
            topic, raw = parts[0], bytes.fromhex(parts[1])
            entry = {"topic": topic, "time": time.time()}
            for d in cloud.devices:
                if topic.endswith("/" + d.get("devId", "?")):
                    try:
                        entry["text"] = payload.parse("2.2", d["localKey"], raw)
                    except (ValueError, UnicodeDecodeError) as e:
                        entry["error"] = str(e)
            if "text" not in entry:
                # Not a payload of the codec: kept as the text it is.
                entry["text"] = raw.decode("latin-1")
            raw_dps = notification_dps(entry["text"])
            if raw_dps:
                entry["raw_dps"] = raw_dps
            with cloud.lock:
                cloud.mqtt_received.append(entry)

    def publish(self, cloud, doc):
        dev = next((d for d in cloud.devices if d.get("devId") == doc.get("devId")), None)
        if dev is None:
            return False
        with cloud.lock:
            cloud.mqtt_seq += 1
            seq = cloud.mqtt_seq
            t_off = int(cloud.fixture.get("t_offset", 0))
        body = {"protocol": int(doc.get("protocol", 0)), "t": int(time.time()) + t_off,
                "data": doc.get("data")}
        body.update(doc.get("extra", {}))
        text = doc["body"] if "body" in doc else json.dumps(body, separators=(",", ":"))
        packed = payload.pack_body("2.2", dev["localKey"], text, seq)
        topic = ("/av/d/" if doc.get("topic") == "av" else "smart/device/in/") + dev["devId"]
        path = os.path.join(self.workdir, "mq%d" % seq)
        with open(path, "wb") as f:
            f.write(packed)
        r = subprocess.run(["mosquitto_pub"] + self.base + ["-i", "cloudsim-pub%d" % seq,
                                                            "-q", "1", "-t", topic, "-f", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        os.unlink(path)
        return r.returncode == 0

    def stop(self):
        self.sub.terminate()
        self.sub.wait()


def serve(server):
    server.serve_forever(poll_interval=0.1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--https-port", type=int, default=0)
    ap.add_argument("--store-port", type=int, default=0,
                    help="HTTPS port of the object store (0: no store)")
    ap.add_argument("--store-cert")
    ap.add_argument("--store-key")
    ap.add_argument("--max-seconds", type=float, default=600)
    ap.add_argument("--mqtt-host", default="127.0.0.1")
    ap.add_argument("--mqtt-port", type=int, default=0)
    ap.add_argument("--mqtt-user", default="cloud")
    ap.add_argument("--mqtt-password", default="")
    ap.add_argument("--fw-key", help="PEM private key that signs the firmware files")
    args = ap.parse_args()

    with open(args.fixture) as f:
        cloud = Cloud(json.load(f))
    cloud.fw_key = args.fw_key
    if args.mqtt_port:
        cloud.mqtt = MqttSide(args.mqtt_host, args.mqtt_port, args.mqtt_user,
                              args.mqtt_password, os.path.dirname(os.path.abspath(args.port_file)))
        cloud.mqtt.start_reader(cloud)
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    servers = []
    plain = ThreadingHTTPServer((args.bind, 0), make_handler(cloud))
    servers.append(plain)
    tls_port = 0
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.cert, args.key)
        secure = ThreadingHTTPServer((args.bind, args.https_port), make_handler(cloud))
        secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
        servers.append(secure)
        tls_port = secure.server_address[1]
    if args.store_port and args.store_cert:
        sctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        sctx.maximum_version = ssl.TLSVersion.TLSv1_2
        sctx.load_cert_chain(args.store_cert, args.store_key)
        store = ThreadingHTTPServer((args.bind, args.store_port), make_handler(cloud))
        store.socket = sctx.wrap_socket(store.socket, server_side=True)
        store.is_store = True
        servers.append(store)
    for s in servers:
        threading.Thread(target=serve, args=(s,), name="cloudsim", daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"http": plain.server_address[1], "https": tls_port}, f)
    os.rename(tmp, args.port_file)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait(args.max_seconds)
    for s in servers:
        s.shutdown()
    if cloud.mqtt is not None:
        cloud.mqtt.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
