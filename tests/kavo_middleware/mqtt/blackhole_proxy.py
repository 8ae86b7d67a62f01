#!/usr/bin/env python3
"""TCP proxy from 127.0.0.1 (port written to PORT_FILE) to UPSTREAM_PORT.
The first connection is forwarded for AFTER_S seconds and then becomes a
black hole: bytes in both directions are read and dropped and neither
side's close reaches the other. Later connections are forwarded normally.
Logs "accept N" and "blackhole N" lines to standard output."""
import select
import socket
import sys
import threading
import time

import loopback_listener


def pump(n, client, upstream, blackhole_at):
    socks = [client, upstream]
    holed = False
    while socks:
        if blackhole_at is not None and not holed and time.monotonic() >= blackhole_at:
            holed = True
            print(f"blackhole {n}", flush=True)
        r, _, _ = select.select(socks, [], [], 0.05)
        for s in r:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                socks.remove(s)
                if not holed:
                    for o in (client, upstream):
                        try:
                            o.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                    return
                continue
            if holed:
                continue
            other = upstream if s is client else client
            try:
                other.sendall(data)
            except OSError:
                return
        if holed and client not in socks:
            return


def main():
    port_file, upstream_port, after_s = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    srv = loopback_listener.listen(port_file)
    n = 0
    while True:
        client, _ = srv.accept()
        print(f"accept {n}", flush=True)
        upstream = socket.create_connection(("127.0.0.1", upstream_port))
        at = time.monotonic() + after_s if n == 0 else None
        threading.Thread(target=pump, args=(n, client, upstream, at), daemon=True).start()
        n += 1


if __name__ == "__main__":
    main()
