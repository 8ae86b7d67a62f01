#!/usr/bin/env python3
"""Scripted HTTP peer for the HTTP client tests (plain or TLS).

Usage: http_peer.py --port-file F --script S [--log L] [--cert C --key K]

The script is JSON: {"connections": [[step, ...], ...]}. Connection i plays
list i (the last list again for later connections). A step is
  {"send": text}            read one request, then send text (latin-1)
  {"raw": text}             send text without reading a request
  {"tls_truncate": text}    read a request, send only the first half of the
                            TLS record carrying text, then close
  {"close": true}           close the connection now
  {"garbage": text}         read a request, then send text on the socket
                            under the TLS layer
  {"silent": seconds}       read a request, then wait
After the last step the peer reads until the client closes. Each request
head (and body length) is appended to the log as one JSON line.
"""
import argparse
import json
import socket
import ssl
import sys
import time


class Conn:
    def __init__(self, sock, ctx):
        self.sock = sock
        self.obj = None
        self.pending = b""
        if ctx is not None:
            self.inc = ssl.MemoryBIO()
            self.out = ssl.MemoryBIO()
            self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)
            while True:
                try:
                    self.obj.do_handshake()
                    self.flush()
                    break
                except ssl.SSLWantReadError:
                    self.flush()
                    data = self.sock.recv(65536)
                    if not data:
                        raise ConnectionError("closed in handshake")
                    self.inc.write(data)

    def flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def recv(self):
        if self.obj is None:
            return self.sock.recv(65536)
        while True:
            try:
                return self.obj.read(65536)
            except ssl.SSLWantReadError:
                data = self.sock.recv(65536)
                if not data:
                    return b""
                self.inc.write(data)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def send(self, data):
        if self.obj is None:
            self.sock.sendall(data)
        else:
            self.obj.write(data)
            self.flush()

    def send_truncated(self, data):
        self.obj.write(data)
        record = self.out.read()
        self.sock.sendall(record[: len(record) // 2])

    def read_request(self):
        buf = self.pending
        while b"\r\n\r\n" not in buf:
            data = self.recv()
            if not data:
                return None
            buf += data
        head, rest = buf.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            data = self.recv()
            if not data:
                break
            rest += data
        self.pending = rest[length:]
        return head.decode("latin-1"), rest[:length]


def serve(conn, steps, log):
    for step in steps:
        if "close" in step:
            return
        if "raw" in step:
            conn.send(step["raw"].encode("latin-1"))
            continue
        req = conn.read_request()
        if req is None:
            return
        if log:
            with open(log, "a") as f:
                f.write(json.dumps({"head": req[0], "body": len(req[1])}) + "\n")
        if "send" in step:
            conn.send(step["send"].encode("latin-1"))
        elif "tls_truncate" in step:
            conn.send_truncated(step["tls_truncate"].encode("latin-1"))
            return
        elif "garbage" in step:
            conn.sock.sendall(step["garbage"].encode("latin-1"))
        elif "silent" in step:
            time.sleep(step["silent"])
    while conn.recv():
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--log")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    with open(args.script) as f:
        script = json.load(f)["connections"]
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.cert, args.key)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(lsock.getsockname()[1]))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    index = 0
    while True:
        sock, _ = lsock.accept()
        steps = script[min(index, len(script) - 1)]
        index += 1
        try:
            serve(Conn(sock, ctx), steps, args.log)
        except (ConnectionError, OSError, ssl.SSLError) as e:
            print("peer: %s" % e, file=sys.stderr)
        finally:
            sock.close()


if __name__ == "__main__":
    main()
