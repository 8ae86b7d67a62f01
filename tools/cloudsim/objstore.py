"""The object store of the cloud stand-in: checks every PUT in the signing
scheme of the provider the cloud handed out (fixture "storage": provider,
ak, sk, token, bucket, endpoint, region), keeps the objects, and serves
presigned GETs after recomputing their signature, refusing them once
expired by the stand-in's own clock (its offset set with /_ctl/clock).

Schemes, written from the providers' published rules with Python's own
hashlib/hmac, never with the device's code:
  * "s3": Signature Version 4, header form for PUT, query form for GET;
  * "oss": HMAC-SHA1 over method, MD5, type, date, the x-oss- headers and
    the resource; GET with Expires/OSSAccessKeyId/Signature;
  * "azure": the shared-access token as the query, "x-ms-blob-type"
    BlockBlob and "x-ms-version" equal to the token's "sv" (no
    x-ms-version when the token has none).

Scripted answers (/_ctl/put_faults, a list used in order, one per PUT):
{"status": N} answers N without storing; {"kind": "close"} reads half the
body and closes the connection.
"""

import base64
import datetime
import hashlib
import hmac
import time
import urllib.parse

UNSIGNED = "UNSIGNED-PAYLOAD"
SKEW = 900  # seconds a PUT's date may differ from the store's clock


def uri_encode(text, safe="-_.~"):
    return urllib.parse.quote(text, safe=safe)


def sigv4_key(sk, day, region):
    k = hmac.new(("AWS4" + sk).encode(), day.encode(), hashlib.sha256).digest()
    for part in (region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return k


def sigv4_signature(sk, date, region, canonical):
    scope = "%s/%s/s3/aws4_request" % (date[:8], region)
    to_sign = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (
        date, scope, hashlib.sha256(canonical.encode()).hexdigest())
    return hmac.new(sigv4_key(sk, date[:8], region), to_sign.encode(),
                    hashlib.sha256).hexdigest()


def s3_header_canonical(method, path, query, headers, signed):
    """Canonical request of the header form: headers is {lower name: value}."""
    lines = "".join("%s:%s\n" % (h, " ".join(headers.get(h, "").split())) for h in signed)
    return "\n".join([method, path, query, lines, ";".join(signed),
                      headers.get("x-amz-content-sha256", UNSIGNED)])


def s3_query_canonical(method, path, params, host):
    """Canonical request of the query form: params is [(name, value)]
    decoded, the signature left out; sorted and encoded as the rules say."""
    query = "&".join("%s=%s" % (uri_encode(k), uri_encode(v))
                     for k, v in sorted(params))
    return "\n".join([method, path, query, "host:%s\n" % host, "host", UNSIGNED])


def amz_time(text):
    return datetime.datetime.strptime(text, "%Y%m%dT%H%M%SZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def oss_sign(sk, text):
    return base64.b64encode(hmac.new(sk.encode(), text.encode(), hashlib.sha1).digest()).decode()


def oss_put_string(method, headers, bucket, path):
    oss = "".join("%s:%s\n" % (k, headers[k]) for k in sorted(headers) if k.startswith("x-oss-"))
    return "%s\n%s\n%s\n%s\n%s/%s%s" % (method, headers.get("content-md5", ""),
                                       headers.get("content-type", ""), headers.get("date", ""),
                                       oss, bucket, path)


def http_date(text):
    return datetime.datetime.strptime(text, "%a, %d %b %Y %H:%M:%S GMT").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def open_picture(obj, key):
    """The plain bytes of an encrypted notification picture (header: u32
    version 1, 16 IV characters, u32 plain length, 40 zero bytes; then
    AES-128-CBC with PKCS#7 under the 16 key characters), or None when it
    does not open."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    if len(obj) < 80 or len(key) != 16 or (len(obj) - 64) % 16:
        return None
    version, plain_len = int.from_bytes(obj[0:4], "little"), int.from_bytes(obj[20:24], "little")
    if version != 1 or obj[24:64] != bytes(40):
        return None
    d = Cipher(algorithms.AES(key.encode()), modes.CBC(obj[4:20])).decryptor()
    plain = d.update(obj[64:]) + d.finalize()
    pad = plain[-1]
    if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad or len(plain) - pad != plain_len:
        return None
    return plain[:plain_len]


def store_host(st):
    if st.get("provider") == "azure":
        return st.get("ak", "") + st.get("endpoint", "")
    return "%s.%s" % (st.get("bucket", ""), st.get("endpoint", ""))


class Store:
    def __init__(self, cloud):
        self.cloud = cloud
        self.objects = {}
        self.put_faults = []
        self.clock_offset = 0.0

    def now(self):
        return time.time() + self.clock_offset

    def storage(self):
        with self.cloud.lock:
            return dict(self.cloud.fixture.get("storage", {}))

    # ---- PUT ----
    def check_put(self, host, raw_path, headers):
        """'ok' or why the PUT's signature is refused. headers: {lower: value}."""
        st = self.storage()
        provider = st.get("provider", "")
        if host != store_host(st):
            return "host %s is not the store's" % host
        path, _, query = raw_path.partition("?")
        if provider == "s3":
            return self.check_s3_put(st, path, query, headers)
        if provider == "oss":
            return self.check_oss_put(st, path, headers)
        if provider == "azure":
            return self.check_azure(st, path, query, headers, put=True)
        return "provider %r has no scheme" % provider

    def check_s3_put(self, st, path, query, headers):
        auth = headers.get("authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return "no SigV4 authorization"
        fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        date = headers.get("x-amz-date", "")
        want_cred = "%s/%s/%s/s3/aws4_request" % (st.get("ak"), date[:8], st.get("region"))
        if fields.get("Credential") != want_cred:
            return "credential %s" % fields.get("Credential")
        try:
            if abs(amz_time(date) - self.now()) > SKEW:
                return "x-amz-date too far from the store's clock"
        except ValueError:
            return "bad x-amz-date"
        signed = fields.get("SignedHeaders", "").split(";")
        for need in ("host", "x-amz-date", "x-amz-security-token", "x-amz-content-sha256"):
            if need not in signed:
                return "%s not signed" % need
        if headers.get("x-amz-security-token") != st.get("token"):
            return "security token differs"
        canonical = s3_header_canonical("PUT", path, query, headers, signed)
        want = sigv4_signature(st.get("sk", ""), date, st.get("region", ""), canonical)
        return "ok" if hmac.compare_digest(want, fields.get("Signature", "")) else "bad signature"

    def check_oss_put(self, st, path, headers):
        auth = headers.get("authorization", "")
        want_prefix = "OSS %s:" % st.get("ak")
        if not auth.startswith(want_prefix):
            return "no OSS authorization for the access key"
        try:
            if abs(http_date(headers.get("date", "")) - self.now()) > SKEW:
                return "Date too far from the store's clock"
        except ValueError:
            return "bad Date"
        if headers.get("x-oss-security-token") != st.get("token"):
            return "security token differs"
        want = oss_sign(st.get("sk", ""), oss_put_string("PUT", headers, st.get("bucket"), path))
        return "ok" if hmac.compare_digest(want, auth[len(want_prefix):]) else "bad signature"

    def check_azure(self, st, path, query, headers, put):
        token = st.get("token", "").lstrip("?")
        if not path.startswith("/%s/" % st.get("bucket")):
            return "container differs"
        if query != token and not query.startswith(token + "&"):
            return "shared-access token differs"
        sas = dict(urllib.parse.parse_qsl(token, keep_blank_values=True))
        if "se" in sas:
            try:
                end = datetime.datetime.strptime(sas["se"], "%Y-%m-%dT%H:%M:%SZ").replace(
                    tzinfo=datetime.timezone.utc).timestamp()
                if self.now() > end:
                    return "expired"
            except ValueError:
                return "bad se"
        if put:
            if headers.get("x-ms-blob-type") != "BlockBlob":
                return "x-ms-blob-type missing"
            if headers.get("x-ms-version") != sas.get("sv"):
                return "x-ms-version %r differs from sv" % headers.get("x-ms-version")
        return "ok"

    def next_put_fault(self):
        with self.cloud.lock:
            return self.put_faults.pop(0) if self.put_faults else {}

    def key(self, host, raw_path):
        """Objects are named by host and path; azure's container is the path's
        first part and the token is not part of the name."""
        return "%s%s" % (host, raw_path.partition("?")[0])

    def put(self, host, raw_path, headers, body):
        reason = self.check_put(host, raw_path, headers)
        if reason == "ok":
            with self.cloud.lock:
                self.objects[self.key(host, raw_path)] = body
        return reason

    # ---- presigned GET ----
    def check_get(self, host, raw_path):
        st = self.storage()
        if host != store_host(st):
            return "host %s is not the store's" % host
        path, _, query = raw_path.partition("?")
        provider = st.get("provider", "")
        if provider == "azure":
            return self.check_azure(st, path, query, {}, put=False)
        params = urllib.parse.parse_qsl(query, keep_blank_values=True)
        got = dict(params)
        if provider == "s3":
            sig = got.get("X-Amz-Signature", "")
            date = got.get("X-Amz-Date", "")
            try:
                if self.now() > amz_time(date) + int(got.get("X-Amz-Expires", "0")):
                    return "expired"
            except ValueError:
                return "bad X-Amz-Date"
            if got.get("X-Amz-Credential") != "%s/%s/%s/s3/aws4_request" % (
                    st.get("ak"), date[:8], st.get("region")):
                return "credential differs"
            if got.get("X-Amz-Security-Token") != st.get("token"):
                return "security token differs"
            rest = [(k, v) for k, v in params if k != "X-Amz-Signature"]
            want = sigv4_signature(st.get("sk", ""), date, st.get("region", ""),
                                   s3_query_canonical("GET", path, rest, host))
            return "ok" if hmac.compare_digest(want, sig) else "bad signature"
        if got.get("OSSAccessKeyId") != st.get("ak"):
            return "access key differs"
        try:
            expires = int(got.get("Expires", "0"))
        except ValueError:
            return "bad Expires"
        if self.now() > expires:
            return "expired"
        want = oss_sign(st.get("sk", ""), "GET\n\n\n%d\n/%s%s?security-token=%s" % (
            expires, st.get("bucket"), path, got.get("security-token", "")))
        return "ok" if hmac.compare_digest(want, got.get("Signature", "")) else "bad signature"

    def get(self, host, raw_path):
        """(status, body, reason)."""
        reason = self.check_get(host, raw_path)
        if reason != "ok":
            return 403, b"", reason
        with self.cloud.lock:
            body = self.objects.get(self.key(host, raw_path))
        return (404, b"", "no such object") if body is None else (200, body, "ok")
