#!/usr/bin/env python3
"""Relay server stand-in for tests and the demo.

Speaks the relay protocol the device's UDP and TCP relay paths use, written
on its own (own TLV codec, Python's hmac/hashlib and the cryptography
package's AES) so that a mistake shared with the device code cannot hide:

  * root TLVs: type(2) length(2) then children type(2) length(2) value,
    zero-padded to four bytes; handshakes (0xF400) end with a signature
    child 8 = HMAC-SHA256(key = first 16 bytes of the credential,
    zero-padded) over everything before its value;
  * handshake bodies are JSON, PKCS#7 padded and AES-128-CBC encrypted with
    the same key and the IV of child 2;
  * request -> response {"statuscode":200,"authorization":
    "signature=<hex HMAC(credential, user:sessionId:localId:random)>,random=<own>"},
    ack (its signature over user:sessionId:localId:serverSig:serverRandom
    is checked) -> complete {"method":"complete","statuscode":200};
  * heartbeats 0xF500 every second to every admitted client; the two
    clients of one sessionId are paired and their data forwarded (UDP
    datagrams as they are, TCP as 0xF600 TLVs).

Listens on 127.0.0.1 (UDP and TCP, port 0 picks a free one) and prints
"udp=<port> tcp=<port>" once bound. Every event goes as one JSON line to
--events. A datagram "MARK" is logged as a marker (tests count what came
before it). Knobs (--status, --complete-status, --bad-signature, ...) make
the server misbehave in the ways the device must survive; a datagram
"KNOBS <options>" sets them anew while it runs. A datagram
"SEND<same|port|addr>|<bytes>" makes it send the bytes to its admitted UDP
clients from its own port, another port or another address. Stops on
SIGTERM.
"""

import argparse
import hashlib
import hmac
import json
import os
import secrets
import select
import signal
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HANDSHAKE, HEARTBEAT, TCP_DATA = 0xF400, 0xF500, 0xF600


def now_ms():
    return int(time.monotonic() * 1000)


# ---- TLV codec -------------------------------------------------------------

def child(ctype, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack(">HH", ctype, len(value)) + value + b"\0" * pad


def parse_children(body):
    out, off = [], 0
    while off + 4 <= len(body):
        ctype, clen = struct.unpack_from(">HH", body, off)
        if off + 4 + clen > len(body):
            raise ValueError("child past the end")
        out.append((ctype, body[off + 4:off + 4 + clen], off))
        off += 4 + clen + (4 - clen % 4) % 4
    return out


class Crypto:
    def __init__(self, credential):
        self.cred = credential.encode()
        self.key = self.cred[:16].ljust(16, b"\0")

    def sign(self, data):
        return hmac.new(self.key, data, hashlib.sha256).digest()

    def auth(self, text):
        return hmac.new(self.cred, text.encode(), hashlib.sha256).hexdigest()

    def encrypt(self, plain, iv, pad_byte=None):
        p = 16 - len(plain) % 16
        padded = plain + bytes([p]) * p
        if pad_byte is not None:
            padded = padded[:-1] + bytes([pad_byte])
        enc = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        return enc.update(padded) + enc.finalize()

    def decrypt(self, data, iv):
        dec = Cipher(algorithms.AES(self.key), modes.CBC(iv)).decryptor()
        plain = dec.update(data) + dec.finalize()
        n = plain[-1]
        if n < 1 or n > 16:
            raise ValueError("bad padding")
        return plain[:-n]

    def handshake(self, msg_type, sid, user, body, pad_byte=None, bad_sig=False):
        iv = secrets.token_bytes(16)
        kids = (child(1, struct.pack(">H", msg_type)) + child(2, iv) + child(3, sid.encode()) +
                child(4, user.encode()) + child(7, self.encrypt(body.encode(), iv, pad_byte)))
        head = struct.pack(">HH", HANDSHAKE, len(kids) + 36) + kids + struct.pack(">HH", 8, 32)
        sig = self.sign(head)
        if bad_sig:
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        return head + sig

    def open_handshake(self, msg):
        rtype, rlen = struct.unpack_from(">HH", msg)
        if rtype != HANDSHAKE or 4 + rlen > len(msg):
            raise ValueError("not a whole handshake")
        kids = parse_children(msg[4:4 + rlen])
        fields = {}
        for ctype, value, off in kids:
            if ctype == 8:
                if not hmac.compare_digest(self.sign(msg[:4 + off + 4]), value):
                    raise ValueError("signature mismatch")
                break
            fields[ctype] = value
        else:
            raise ValueError("unsigned")
        msg_type = struct.unpack(">H", fields[1])[0]
        body = json.loads(self.decrypt(fields[7], fields[2]))
        return msg_type, fields[3].decode(), fields[4].decode(), body


# ---- server ----------------------------------------------------------------

class Client:
    def __init__(self, proto, addr, conn=None):
        self.proto, self.addr, self.conn = proto, addr, conn
        self.requests = 0
        self.sig = self.random = None
        self.sid = self.user = self.local = None
        self.admitted = False
        self.rx = b""


class Relay:
    def __init__(self, args, parser, base):
        self.a = args
        self.parser, self.base = parser, base
        self.crypto = Crypto(args.credential)
        self.events = open(args.events, "a", buffering=1) if args.events else None
        host = args.host
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((host, args.udp_port))
        # Room for a burst of handshake retries (a device clock moved by
        # seconds at once) and the test's control datagrams behind it.
        for opt in (getattr(socket, "SO_RCVBUFFORCE", None), socket.SO_RCVBUF):
            try:
                self.udp.setsockopt(socket.SOL_SOCKET, opt, 4 << 20)
                break
            except (OSError, TypeError):
                continue
        self.udp_alt = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # another port
        self.udp_alt.bind((host, 0))
        self.udp_other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # another address
        self.udp_other.bind((args.other_host, 0))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((host, args.tcp_port))
        self.tcp.listen(8)
        self.clients = {}  # ("udp", addr) or ("tcp", fd) -> Client
        self.next_beat = now_ms() + 1000

    def log(self, ev, **kw):
        if self.events:
            kw.update(t=now_ms(), ev=ev)
            self.events.write(json.dumps(kw) + "\n")

    # -- sending
    def send(self, c, data, sock=None):
        if c.proto == "udp":
            try:
                (sock or self.udp).sendto(data, c.addr)
            except OSError:  # a client gone (port unreachable)
                pass
        else:
            try:
                c.conn.sendall(data)
            except OSError:
                pass

    def send_split(self, c, data):
        # Three writes with pauses between them, so the device reads three times.
        cuts = [0, len(data) // 3, 2 * len(data) // 3, len(data)]
        for i in range(3):
            c.conn.sendall(data[cuts[i]:cuts[i + 1]])
            time.sleep(0.1)

    # -- handshake
    def on_handshake(self, c, msg):
        try:
            msg_type, sid, user, body = self.crypto.open_handshake(msg)
        except (ValueError, KeyError, json.JSONDecodeError) as e:
            self.log("bad-handshake", proto=c.proto, why=str(e))
            return
        local = body.get("devId") if body.get("clientType") == 0 else body.get("uId")
        if msg_type == 0 and body.get("method") == "request":
            c.requests += 1
            self.log("request", proto=c.proto, n=c.requests, sid=sid, local=local)
            if c.requests <= self.a.ignore_requests:
                return
            c.sid, c.user, c.local = sid, user, local
            c.random = secrets.token_hex(16)
            own = body.get("authorization", "")[len("random="):]
            sig = self.crypto.auth(f"{user}:{sid}:{local}:{own}")
            if self.a.bad_signature:
                sig = ("0" if sig[0] != "0" else "1") + sig[1:]
            if self.a.short_signature:
                sig = sig[:40]
            c.sig = sig
            resp = json.dumps({"statuscode": self.a.status,
                               "authorization": f"signature={sig},random={c.random}"})
            out = self.crypto.handshake(1, sid, user, resp, self.a.pad_byte, self.a.bad_tlv_signature)
            if self.a.truncated and c.proto == "udp":
                self.send(c, struct.pack(">HH", HANDSHAKE, len(out) + 10) + out[4:])
            if self.a.together:
                out += self.complete_msg(c)
            sock = self.udp_alt if self.a.reply_from_port else (self.udp_other if self.a.reply_from_addr else None)
            if self.a.split and c.proto == "tcp":
                self.send_split(c, out)
            else:
                self.send(c, out, sock)
            if self.a.duplicate_response:
                self.send(c, self.crypto.handshake(1, sid, user, resp), sock)
            if self.a.early_data:
                self.send(c, self.data_msg(c, b"before complete"), sock)
            if self.a.oversize and c.proto == "tcp":
                self.send(c, struct.pack(">HH", 0x0001, 5000) + b"\0" * 1200)
        elif msg_type == 2 and body.get("method") == "ack":
            want = self.crypto.auth(f"{c.user}:{c.sid}:{c.local}:{c.sig}:{c.random}")
            got = body.get("authorization", "")[len("signature="):]
            if not c.sig or not hmac.compare_digest(want, got):
                self.log("bad-ack", proto=c.proto)
                return
            self.log("ack", proto=c.proto, sid=c.sid)
            if not self.a.together:
                self.send(c, self.complete_msg(c))
            c.admitted = True
            if self.a.late_handshake:
                # Another complete and a response once the device streams.
                time.sleep(0.1)
                self.send(c, self.complete_msg(c))
                self.send(c, self.crypto.handshake(1, c.sid, c.user, json.dumps(
                    {"statuscode": 200, "authorization": f"signature={c.sig},random={c.random}"})))
                self.send(c, self.data_msg(c, b"after complete"))
        else:
            self.log("unexpected", proto=c.proto, type=msg_type)

    def data_msg(self, c, payload):
        if c.proto == "tcp":
            return struct.pack(">HH", TCP_DATA, len(child(7, payload))) + child(7, payload)
        return struct.pack(">HH", 0x0001, len(payload)) + payload

    def complete_msg(self, c):
        body = json.dumps({"method": "complete", "statuscode": self.a.complete_status})
        return self.crypto.handshake(3, c.sid, c.user, body)

    # -- data
    def partner(self, c):
        for o in self.clients.values():
            if o is not c and o.admitted and o.sid == c.sid:
                return o
        return None

    def forward(self, c, payload, whole):
        """payload: the data bytes; whole: the TLV/datagram as received."""
        o = self.partner(c)
        self.log("data", proto=c.proto, len=len(whole), forwarded=o is not None)
        if not o:
            return
        if o.proto == c.proto:
            self.send(o, whole)
        elif o.proto == "tcp":
            self.send(o, struct.pack(">HH", TCP_DATA, 4 + len(payload) + (4 - len(payload) % 4) % 4) +
                      child(7, payload))
        else:
            self.send(o, payload)

    def on_datagram(self, data, addr):
        if data == b"MARK":
            self.log("mark")
            return
        if data.startswith(b"KNOBS"):
            # Test hook: "KNOBS <options>" replaces the misbehaviour knobs, so
            # one process serves a whole table of cases.
            self.a = self.parser.parse_args(self.base + data[5:].decode().split())
            self.log("knobs")
            return
        if data.startswith(b"SEND"):
            # Test hook: "SEND<how>|<bytes>" sends the bytes to every admitted
            # UDP client from the relay's port ("same"), another port
            # ("port") or another address ("addr").
            how, payload = data[4:].split(b"|", 1)
            sock = {b"same": self.udp, b"port": self.udp_alt, b"addr": self.udp_other}[how]
            for c in list(self.clients.values()):
                if c.proto == "udp" and c.admitted:
                    try:
                        sock.sendto(payload, c.addr)
                    except OSError:
                        pass
            self.log("sent", how=how.decode())
            return
        c = self.clients.setdefault(("udp", addr), Client("udp", addr))
        if len(data) < 4:
            return
        rtype, rlen = struct.unpack_from(">HH", data)
        if rtype == HANDSHAKE:
            self.on_handshake(c, data)
        elif rtype == HEARTBEAT:
            self.log("heartbeat", proto="udp", peer=f"{addr[0]}:{addr[1]}")
        elif c.admitted:
            self.forward(c, data, data)

    def on_stream(self, c, data):
        c.rx += data
        while len(c.rx) >= 4:
            rtype, rlen = struct.unpack_from(">HH", c.rx)
            if len(c.rx) < 4 + rlen:
                break
            msg, c.rx = c.rx[:4 + rlen], c.rx[4 + rlen:]
            if rtype == HANDSHAKE:
                self.on_handshake(c, msg)
            elif rtype == HEARTBEAT:
                self.log("heartbeat", proto="tcp")
            elif rtype == TCP_DATA and c.admitted:
                kids = parse_children(msg[4:])
                payload = kids[0][1] if kids and kids[0][0] == 7 else b""
                self.forward(c, payload, msg)

    def beat(self):
        if self.a.no_heartbeat:
            return
        sock = self.udp_alt if self.a.reply_from_port else None
        for c in list(self.clients.values()):
            if c.admitted:
                self.send(c, struct.pack(">HH", HEARTBEAT, 0), sock)

    def run(self):
        print(f"udp={self.udp.getsockname()[1]} tcp={self.tcp.getsockname()[1]}", flush=True)
        conns = {}
        parent = os.getppid()
        while os.getppid() == parent:  # a test that died takes its relay with it
            wait = max(0, self.next_beat - now_ms()) / 1000.0
            r, _, _ = select.select([self.udp, self.tcp] + list(conns.values()), [], [], wait)
            if now_ms() >= self.next_beat:
                self.next_beat += 1000
                self.beat()
            # The relay's own UDP port last: a "MARK" datagram then comes after
            # whatever the TCP streams carried before it.
            for s in sorted(r, key=lambda x: x is self.udp):
                if s is self.udp:
                    try:
                        data, addr = self.udp.recvfrom(65536)
                    except OSError:  # the error of an earlier send to a client gone
                        continue
                    self.on_datagram(data, addr)
                elif s is self.tcp:
                    conn, addr = self.tcp.accept()
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    conns[conn.fileno()] = conn
                    self.clients[("tcp", conn.fileno())] = Client("tcp", addr, conn)
                    self.log("accept", proto="tcp", peer=f"{addr[0]}:{addr[1]}")
                else:
                    c = self.clients[("tcp", s.fileno())]
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        self.log("closed", proto="tcp")
                        del self.clients[("tcp", s.fileno())]
                        del conns[s.fileno()]
                        s.close()
                        continue
                    self.on_stream(c, data)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--credential", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--other-host", default="127.0.0.2", help="address of --reply-from-addr")
    p.add_argument("--udp-port", type=int, default=0)
    p.add_argument("--tcp-port", type=int, default=0)
    p.add_argument("--events", help="file that gets one JSON line per event")
    p.add_argument("--status", type=int, default=200, help="statuscode of the response")
    p.add_argument("--complete-status", type=int, default=200)
    p.add_argument("--ignore-requests", type=int, default=0, help="requests left unanswered first")
    p.add_argument("--bad-signature", action="store_true", help="response signature off by one digit")
    p.add_argument("--short-signature", action="store_true", help="response signature cut to 40 digits")
    p.add_argument("--bad-tlv-signature", action="store_true", help="response TLV HMAC broken")
    p.add_argument("--pad-byte", type=lambda v: int(v, 0), help="last padding byte of the response body")
    p.add_argument("--no-heartbeat", action="store_true")
    p.add_argument("--duplicate-response", action="store_true")
    p.add_argument("--truncated", action="store_true", help="UDP: a response whose length claims more first")
    p.add_argument("--oversize", action="store_true", help="TCP: a TLV of 5000 bytes after the response")
    p.add_argument("--split", action="store_true", help="TCP: response in three writes")
    p.add_argument("--together", action="store_true", help="response and complete in one write")
    p.add_argument("--early-data", action="store_true", help="a data packet between response and complete")
    p.add_argument("--late-handshake", action="store_true",
                   help="a complete, a response and a data packet after the complete")
    p.add_argument("--reply-from-port", action="store_true", help="UDP: answer from another port")
    p.add_argument("--reply-from-addr", action="store_true", help="UDP: answer from --other-host")
    args = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        base = ["--credential", args.credential, "--host", args.host, "--other-host", args.other_host]
        Relay(args, p, base).run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
