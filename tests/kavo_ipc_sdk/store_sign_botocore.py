#!/usr/bin/env python3
"""The cloud stand-in's "s3" verifier against an independent signer:
botocore's Signature Version 4 must produce the signature that the
stand-in's own code recomputes, for the header form of a PUT and for the
query form of a presigned GET, at a fixed time and with a token whose
characters need percent-encoding."""

import datetime
import os
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "cloudsim"))
import objstore  # noqa: E402

try:
    from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    print("FAIL: python3-botocore is missing (scripts/setup installs it)")
    sys.exit(1)

AK, SK, REGION = "AKIDSTORE0001", "sk/store+secret=01", "eu-test-1"
TOKEN = "tok+en/with=chars&more"
HOST = "bkt-s3.s3.store.test"
PATH = "/detect/1734480000.jpeg"
WHEN = datetime.datetime(2026, 12, 18, 1, 2, 3)
DATE = WHEN.strftime("%Y%m%dT%H%M%SZ")
failures = []


def check(name, got, want):
    if got != want:
        failures.append("%s: stand-in %s, botocore %s" % (name, got, want))


def signed(auth, request):
    """botocore's canonical request and signature at the fixed time."""
    request.context["timestamp"] = DATE
    canonical = auth.canonical_request(request)
    return canonical, auth.signature(auth.string_to_sign(request, canonical), request)


creds = Credentials(AK, SK, TOKEN)

# Header form, as the device's PUT signs it.
put = AWSRequest(method="PUT", url="https://%s%s" % (HOST, PATH), data=b"x")
put.headers["Content-Type"] = "image/jpeg"
put.headers["x-amz-content-sha256"] = objstore.UNSIGNED
put.headers["X-Amz-Date"] = DATE
put.headers["X-Amz-Security-Token"] = TOKEN
auth = S3SigV4Auth(creds, "s3", REGION)
_, boto_sig = signed(auth, put)
headers = {"content-type": "image/jpeg", "host": HOST, "x-amz-content-sha256": objstore.UNSIGNED,
           "x-amz-date": DATE, "x-amz-security-token": TOKEN}
signed_list = ["content-type", "host", "x-amz-content-sha256", "x-amz-date",
               "x-amz-security-token"]
ours = objstore.sigv4_signature(SK, DATE, REGION,
                                objstore.s3_header_canonical("PUT", PATH, "", headers, signed_list))
check("PUT header form", ours, boto_sig)

# Query form, as the device's presigned GET carries it (with the extra
# "bucket" and "v" parameters and a 60-second validity).
get = AWSRequest(method="GET", url="https://%s%s?bucket=bkt-s3&v=1.0" % (HOST, PATH))
qauth = S3SigV4QueryAuth(creds, "s3", REGION, expires=60)
get.context["timestamp"] = DATE
qauth._modify_request_before_signing(get)
_, boto_qsig = signed(qauth, get)
params = urllib.parse.parse_qsl(urllib.parse.urlsplit(get.url).query, keep_blank_values=True)
params += [("X-Amz-Security-Token", TOKEN)] if "X-Amz-Security-Token" not in dict(params) else []
ours_q = objstore.sigv4_signature(SK, DATE, REGION,
                                  objstore.s3_query_canonical("GET", PATH, params, HOST))
check("GET query form", ours_q, boto_qsig)

if failures:
    print("FAIL: " + "; ".join(failures))
    sys.exit(1)
print("ok: the stand-in's SigV4 equals botocore's for PUT and presigned GET")
