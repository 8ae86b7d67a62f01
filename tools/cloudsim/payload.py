#!/usr/bin/env python3
"""Payloads of the device's MQTT and LAN messages, as the cloud makes and
reads them: the cloud stand-in's side of the payload codec, written from the
format description with Python's own crypto (hashlib, zlib, cryptography).

Families:
  * signed text ("2.1" MQTT, "3.1" LAN): version (3) | signature (16 hex
    characters: MD5 bytes 4..11 of "data=<b64>||pv=<v>||<key>", "lpv=" on
    the LAN) | base64 of AES-128-ECB(PKCS#7) of the body;
  * binary header ("2.2" MQTT, "3.2"/"3.3" LAN): version (3) | CRC-32 of
    bytes 7.. big-endian (MQTT; four zero bytes on the LAN) | sequence (BE)
    | source (BE) | the raw ciphertext.
MQTT body: {"protocol":P,"t":T,"data":D} (signed text adds ,"s":S). LAN
body: D with ,"t":T (signed text: ,"t":T,"s":S) before its last "}".

Command line (hex in and out):
  pack   --ver V --key K --data D [--protocol P] [--seq S] [--t T] [--source N]
         [--lan] [--body B (the whole body instead of building it)]
  parse  --ver V --key K --hex H [--lan]
  decode --ver V --key K [--lan]   lines "<topic> <hex>" on stdin -> one
         "<topic> <plain text>" line each ("<topic> ERROR <why>" on failure)
  batch  one JSON request a line on stdin -> one answer line each (hex, text
         or "ERROR <why>"): {"op": "pack"|"pack_body"|"parse", "ver", "key",
         "lan", "data", "body", "hex", "protocol", "seq", "t", "source"}
"""

import argparse
import base64
import hashlib
import json
import sys
import time
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def key16(key):
    raw = key.encode()[:16]
    return raw + b"\0" * (16 - len(raw))


def encrypt(key, data):
    p = padding.PKCS7(128).padder()
    data = p.update(data) + p.finalize()
    e = Cipher(algorithms.AES(key16(key)), modes.ECB()).encryptor()
    return e.update(data) + e.finalize()


def decrypt(key, data):
    d = Cipher(algorithms.AES(key16(key)), modes.ECB()).decryptor()
    out = d.update(data) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    return u.update(out) + u.finalize()


def signed(ver):
    return ver in ("2.1", "3.1")


def signature(b64, ver, key, lan):
    text = "data=%s||%s=%s||%s" % (b64, "lpv" if lan else "pv", ver, key)
    return hashlib.md5(text.encode()).hexdigest()[8:24]


def body(ver, data, protocol, seq, t, lan):
    if not lan:
        s = '{"protocol":%d,"t":%d,"data":%s' % (protocol, t, data)
        return s + (',"s":%d}' % seq if signed(ver) else "}")
    cut = data.rindex("}")
    head = data[:cut]
    tail = '"t":%d' % t + (',"s":%d' % seq if signed(ver) else "")
    sep = "" if head.rstrip().endswith("{") else ","
    return head + sep + tail + "}"


def pack_body(ver, key, text, seq=1, source=1, lan=False):
    cipher = encrypt(key, text.encode())
    if signed(ver):
        b64 = base64.b64encode(cipher).decode()
        return (ver + signature(b64, ver, key, lan) + b64).encode()
    rest = seq.to_bytes(4, "big") + source.to_bytes(4, "big") + cipher
    crc = b"\0\0\0\0" if lan else zlib.crc32(rest).to_bytes(4, "big")
    return ver.encode() + crc + rest


def pack(ver, key, data, protocol=0, seq=1, t=None, source=1, lan=False):
    t = int(time.time()) if t is None else t
    return pack_body(ver, key, body(ver, data, protocol, seq, t, lan), seq, source, lan)


def parse(ver, key, payload, lan=False):
    """The plain text; raises ValueError when the payload does not hold."""
    if len(payload) <= 14:
        raise ValueError("short")
    if signed(ver):
        b64 = payload[19:].decode()
        if signature(b64, ver, key, lan) != payload[3:19].decode():
            raise ValueError("signature")
        return decrypt(key, base64.b64decode(b64, validate=True)).decode()
    if not lan and zlib.crc32(payload[7:]).to_bytes(4, "big") != payload[3:7]:
        raise ValueError("crc")
    return decrypt(key, payload[15:]).decode()


def answer(r):
    lan = bool(r.get("lan", False))
    seq, source = int(r.get("seq", 1)), int(r.get("source", 1))
    try:
        if r["op"] == "pack":
            return pack(r["ver"], r["key"], r["data"], int(r.get("protocol", 0)), seq,
                        r.get("t"), source, lan).hex()
        if r["op"] == "pack_body":
            return pack_body(r["ver"], r["key"], r["body"], seq, source, lan).hex()
        return parse(r["ver"], r["key"], bytes.fromhex(r["hex"]), lan)
    except (ValueError, UnicodeDecodeError, KeyError) as e:
        return "ERROR %s" % e


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", choices=("pack", "parse", "decode", "batch"))
    ap.add_argument("--ver")
    ap.add_argument("--key")
    ap.add_argument("--lan", action="store_true")
    ap.add_argument("--data")
    ap.add_argument("--body")
    ap.add_argument("--hex")
    ap.add_argument("--protocol", type=int, default=0)
    ap.add_argument("--seq", type=int, default=1)
    ap.add_argument("--source", type=int, default=1)
    ap.add_argument("--t", type=int)
    a = ap.parse_args()
    if a.mode == "batch":
        for line in sys.stdin:
            if line.strip():
                print(answer(json.loads(line)), flush=True)
    elif a.mode == "pack":
        if a.body is not None:
            out = pack_body(a.ver, a.key, a.body, a.seq, a.source, a.lan)
        else:
            out = pack(a.ver, a.key, a.data, a.protocol, a.seq, a.t, a.source, a.lan)
        print(out.hex())
    elif a.mode == "parse":
        print(parse(a.ver, a.key, bytes.fromhex(a.hex), a.lan))
    else:
        for line in sys.stdin:
            parts = line.split()
            if len(parts) != 2:
                continue
            try:
                text = parse(a.ver, a.key, bytes.fromhex(parts[1]), a.lan)
                print(parts[0], text, flush=True)
            except (ValueError, UnicodeDecodeError) as e:
                print(parts[0], "ERROR", e, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
