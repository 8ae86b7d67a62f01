"""Listening socket of the MQTT test peers: 127.0.0.1 on a port the kernel
picks, announced by writing it to a file (renamed into place, so a reader
never sees half a number)."""
import os
import socket


def listen(port_file):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    return srv
