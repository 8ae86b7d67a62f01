#!/usr/bin/env python3
"""Scripted MQTT broker for byte-level faults that a real broker never
produces. Listens on 127.0.0.1 (port written to PORT_FILE), plays one
script per accepted connection and logs what it saw to LOG_FILE.

Script (JSON): a list of connections, each a list of steps:
  {"expect": "10"}      read one packet; its first byte's type must match
  {"send": "20 02 00 00"}  write these bytes in one send
  {"sleep": 0.3}
  {"expect_close": 10}  wait up to N s for the client to close
Log lines: "conn N recv HEX", "conn N closed", "conn N timeout",
"conn N bad HEX", "conn N done"; connections past the script: "conn N extra".
"""
import json
import select
import socket
import sys
import time

import loopback_listener


def read_exact(sock, n, deadline):
    data = b""
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError()
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            raise TimeoutError()
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return data


def read_packet(sock, deadline):
    head = read_exact(sock, 1, deadline)
    length, mult, raw = 0, 1, b""
    while True:
        b = read_exact(sock, 1, deadline)
        raw += b
        length += (b[0] & 0x7F) * mult
        mult *= 128
        if not b[0] & 0x80:
            break
    return head + raw + read_exact(sock, length, deadline)


def play(conn, n, steps, log):
    for step in steps:
        if "send" in step:
            conn.sendall(bytes.fromhex(step["send"].replace(" ", "")))
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "expect" in step:
            want = int(step["expect"], 16) >> 4
            try:
                pkt = read_packet(conn, time.monotonic() + step.get("within", 15))
            except (EOFError, TimeoutError, OSError) as e:
                log(f"conn {n} lost {type(e).__name__}")
                return
            log(f"conn {n} recv {pkt.hex().upper()}")
            if pkt[0] >> 4 != want:
                log(f"conn {n} bad {pkt.hex().upper()}")
                return
        elif "expect_close" in step:
            deadline = time.monotonic() + step["expect_close"]
            try:
                while True:
                    pkt = read_packet(conn, deadline)
                    log(f"conn {n} recv {pkt.hex().upper()}")
            except EOFError:
                log(f"conn {n} closed")
            except ConnectionResetError:
                log(f"conn {n} closed")
            except TimeoutError:
                log(f"conn {n} timeout")
            return
    log(f"conn {n} done")


def main():
    port_file, log_file, script_file = sys.argv[1:4]
    with open(script_file) as f:
        script = json.load(f)
    out = open(log_file, "a", buffering=1)

    def log(line):
        out.write(line + "\n")

    srv = loopback_listener.listen(port_file)
    n = 0
    while True:
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if n < len(script):
            play(conn, n, script[n], log)
        else:
            log(f"conn {n} extra")
        conn.close()
        n += 1


if __name__ == "__main__":
    main()
