#!/usr/bin/env python3
"""The mobile application's side of the LAN protocol, for the tests.

Written from the protocol with its own crypto (python3-cryptography) and the
cloud stand-in's payload codec (tools/cloudsim/payload.py). It reads one
JSON request per line on stdin and answers each with one JSON line:

  {"op":"connect","id":C}                 TCP to <dev>:6668 -> {"ok":bool}
  {"op":"frame","seq":S,"type":T,"text":X,"enc":E[,"crc_xor":N][,"len":L]}
        a client frame -> {"hex":...}; E: "none", "pre" (pre-activation
        key), "local" (the local key), "codec" (the LAN payload codec,
        version 3.3, sequence S), "ap" (the AP-mode key); "len" overrides
        the length field, "crc_xor" spoils the CRC
  {"op":"send","id":C,"hex":H}            raw bytes on the connection
  {"op":"recv","id":C,"timeout":s[,"key":K][,"keys":{TYPE:K,...}]}
        one device frame -> {"seq","type","ret","crc_ok","hex"[,"text"]}
        or {"eof":true} / {"timeout":true}; K decrypts the payload as
        above ("codec" parses a DP report)
  {"op":"eof","id":C,"timeout":s}         {"eof":true,"frames":n} once the
        device closed the connection (frames received meanwhile counted)
  {"op":"close","id":C}
  {"op":"disc","timeout":s}               one discovery datagram on UDP 6667
        -> {"type","ret","crc_ok","text","src"} or {"timeout":true}
  {"op":"drain"}                          forgets queued discovery datagrams
  {"op":"udp","hex":H}                    a datagram to <dev>:6669
"""
import argparse
import hashlib
import json
import os
import select
import socket
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tools", "cloudsim"))
import payload  # noqa: E402

from cryptography.hazmat.primitives import padding  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

PREFIX = bytes.fromhex("000055aa")
SUFFIX = bytes.fromhex("0000aa55")


def aes_enc(key, data):
    p = padding.PKCS7(128).padder()
    data = p.update(data) + p.finalize()
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(data) + e.finalize()


def aes_dec(key, data):
    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    out = d.update(data) + d.finalize()
    u = padding.PKCS7(128).unpadder()
    return u.update(out) + u.finalize()


class Peer:
    def __init__(self, a):
        self.dev = a.dev
        self.lckey = a.lckey
        self.keys = {
            "pre": hashlib.md5(bytes.fromhex(a.pre)).digest(),
            "disc": hashlib.md5(bytes.fromhex(a.disc)).digest(),
            "ap": hashlib.md5(bytes.fromhex(a.ap)).digest(),
            "local": payload.key16(a.lckey),
        }
        self.conns = {}
        self.bufs = {}
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.udp.bind(("0.0.0.0", 6667))

    def protect(self, enc, text, seq):
        raw = text.encode()
        if enc == "none":
            return raw
        if enc == "codec":
            return payload.pack_body("3.3", self.lckey, text, seq, 1, True)
        return aes_enc(self.keys[enc], raw)

    def reveal(self, key, data):
        if key == "codec":
            return payload.parse("3.3", self.lckey, data, True)
        return aes_dec(self.keys[key], data).decode()

    def op_frame(self, r):
        seq = r.get("seq", 1)
        body = self.protect(r.get("enc", "none"), r.get("text", ""), seq)
        length = r.get("len", len(body) + 8)
        head = PREFIX + seq.to_bytes(4, "big") + r["type"].to_bytes(4, "big") + \
            (length & 0xFFFFFFFF).to_bytes(4, "big") + body
        crc = zlib.crc32(head) ^ r.get("crc_xor", 0)
        return {"hex": (head + crc.to_bytes(4, "big") + SUFFIX).hex()}

    def op_connect(self, r):
        deadline = time.monotonic() + 5
        while True:  # the server may still be starting
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(5)
            try:
                s.connect((self.dev, 6668))
                break
            except ConnectionRefusedError as e:
                s.close()
                if time.monotonic() > deadline:
                    return {"ok": False, "err": str(e)}
                time.sleep(0.05)
            except OSError as e:
                return {"ok": False, "err": str(e)}
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conns[r["id"]] = s
        self.bufs[r["id"]] = b""
        return {"ok": True}

    def op_send(self, r):
        try:
            self.conns[r["id"]].sendall(bytes.fromhex(r["hex"]))
        except OSError as e:
            return {"ok": False, "err": str(e)}
        return {"ok": True}

    def take_frame(self, cid):
        b = self.bufs[cid]
        if len(b) < 16:
            return None
        if b[:4] != PREFIX:
            raise ValueError("device frame without prefix: " + b[:16].hex())
        total = int.from_bytes(b[12:16], "big") + 16
        if len(b) < total:
            return None
        f, self.bufs[cid] = b[:total], b[total:]
        return f

    # One frame, None at end of stream, "timeout".
    def read_frame(self, cid, deadline):
        s = self.conns[cid]
        while True:
            f = self.take_frame(cid)
            if f is not None:
                return f
            left = deadline - time.monotonic()
            if left <= 0:
                return "timeout"
            rd, _, _ = select.select([s], [], [], left)
            if not rd:
                return "timeout"
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self.bufs[cid] += chunk

    def describe(self, f, key):
        n = len(f) - 28
        out = {"seq": int.from_bytes(f[4:8], "big"), "type": int.from_bytes(f[8:12], "big"),
               "ret": int.from_bytes(f[16:20], "big"),
               "crc_ok": zlib.crc32(f[:20 + n]) == int.from_bytes(f[20 + n:24 + n], "big"),
               "suffix_ok": f[-4:] == SUFFIX, "hex": f[20:20 + n].hex()}
        if key and n > 0:
            try:
                out["text"] = self.reveal(key, f[20:20 + n])
            except Exception as e:  # reported, judged by the test
                out["text_error"] = str(e)
        return out

    def op_recv(self, r):
        f = self.read_frame(r["id"], time.monotonic() + r.get("timeout", 5))
        if f is None:
            return {"eof": True}
        if f == "timeout":
            return {"timeout": True}
        # "keys" names the key per frame type, for frames whose order is not fixed.
        ftype = str(int.from_bytes(f[8:12], "big"))
        return self.describe(f, r.get("keys", {}).get(ftype, r.get("key")))

    def op_eof(self, r):
        deadline = time.monotonic() + r.get("timeout", 5)
        frames = 0
        while True:
            f = self.read_frame(r["id"], deadline)
            if f is None:
                return {"eof": True, "frames": frames}
            if f == "timeout":
                return {"timeout": True, "frames": frames}
            frames += 1

    def op_close(self, r):
        s = self.conns.pop(r["id"], None)
        if s:
            s.close()
        return {"ok": True}

    def op_disc(self, r):
        self.udp.settimeout(r.get("timeout", 8))
        try:
            d, src = self.udp.recvfrom(2048)
        except socket.timeout:
            return {"timeout": True}
        out = self.describe(d, "disc")
        out["src"] = src[0]
        return out

    def op_drain(self, r):
        n = 0
        self.udp.setblocking(False)
        try:
            while True:
                self.udp.recvfrom(2048)
                n += 1
        except BlockingIOError:
            pass
        self.udp.setblocking(True)
        return {"drained": n}

    def op_udp(self, r):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(bytes.fromhex(r["hex"]), (self.dev, 6669))
        s.close()
        return {"ok": True}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dev", required=True)
    ap.add_argument("--lckey", required=True)
    ap.add_argument("--pre", required=True)
    ap.add_argument("--disc", required=True)
    ap.add_argument("--ap", required=True)
    peer = Peer(ap.parse_args())
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        r = json.loads(line)
        try:
            out = getattr(peer, "op_" + r["op"])(r)
        except Exception as e:  # the test sees what went wrong
            out = {"error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
