"""The board's network for checks that start bellcam itself.

`BoardNet` makes two network namespaces, each held by a process of its own
(`unshare -n sleep`), so that they end with their holders and nothing is
left on the host: the device's, with the board's links eth0 and wlan0, and
the peer's, with their far ends eth0p and wlan0p (the network side, as in
the C++ network tests). The links are made inside the namespaces, never in
the host's. `wrap(argv)` runs a command in the device's namespace.
`supplicant_peer(root, dir)` makes the board root's supplicant the fake
supplicant peer (tests/app/net/fake_supplicant.py, started by the station
library through the board's runner as the real one is), whose scans report
a network: a wired supplicant has no scan to report, so a station start
would wait its scan out. `dhcp_server(link)` starts busybox udhcpd on a far
end, for checks that need a lease; every server is stopped by its pid.

    net = BoardNet(work_dir)
    supplicant_peer(root, work_dir)
    proc = subprocess.Popen(net.wrap([bellcam]), ...)
    ...
    net.close()

Run as a program it serves scripts (scripts/demo): see USAGE.
"""

import json
import os
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Device side and network side of the two links (those of the C++ tests).
LINKS = {"eth0": ("10.33.0.2", "10.33.0.1"), "wlan0": ("10.34.0.2", "10.34.0.1")}


# The supplicant peer's answers: a scan that reports one WPA2 network
# "home" at -50 dBm, network 0, a connect that reports connected, a
# disconnect that reports disconnected (those of the C++ module tests).
STATION_RULES = [
    {"cmd": "SCAN", "reply": "OK\n", "notify": ["<3>CTRL-EVENT-SCAN-RESULTS "]},
    {"cmd": "SCAN_RESULTS", "reply": "bssid / frequency / signal level / flags / ssid\n"
     "00:11:22:33:44:55\t2412\t-50\t[WPA2-PSK-CCMP][ESS]\thome\n"},
    {"cmd": "ADD_NETWORK", "reply": "0\n"},
    {"cmd": "RECONNECT", "reply": "OK\n",
     "notify": ["<3>CTRL-EVENT-CONNECTED - Connection to 00:11:22:33:44:55 completed [id=0]"]},
    {"cmd": "DISCONNECT", "reply": "OK\n",
     "notify": ["<3>CTRL-EVENT-DISCONNECTED bssid=00:11:22:33:44:55 reason=3"]},
]
# The station's control socket under the board root.
CTRL_PATH = "/var/run/wpa_supplicant/wlan0"


def _netns_of(pid):
    try:
        return os.readlink("/proc/%d/ns/net" % pid)
    except OSError:
        return None


def usable():
    """True where this process may make network namespaces (root with
    unshare, nsenter and ip)."""
    if os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode == 0


def supplicant_peer(root, work_dir, rules=STATION_RULES):
    """<root>/bin/wpa_supplicant runs the fake supplicant with `rules`; its
    rules and the commands it received (supplicant.log) stay in `work_dir`.
    The log's path."""
    rules_path = os.path.join(work_dir, "supplicant-rules.json")
    with open(rules_path, "w") as f:
        json.dump(rules, f)
    log = os.path.join(work_dir, "supplicant.log")
    shim = os.path.join(root, "bin", "wpa_supplicant")
    with open(shim, "w") as f:
        f.write("#!/bin/sh\nexec python3 %s --path %s%s --rules %s --log %s\n"
                % (os.path.join(HERE, "fake_supplicant.py"), root, CTRL_PATH, rules_path, log))
    os.chmod(shim, 0o755)
    return log


def lay_links(dev, peer, peer_ns=None, addresses=True):
    """eth0 and wlan0 made in the namespace that command prefix `dev` enters,
    their far ends moved to namespace `peer_ns` (a pid; None: they stay
    beside them, without an address) that prefix `peer` enters."""
    def ip(where, args):
        subprocess.run(where + ["ip"] + args, check=True)
    for link, (dev_ip, peer_ip) in LINKS.items():
        ip(dev, ["link", "add", link, "type", "veth", "peer", "name", link + "p"]
           + (["netns", peer_ns] if peer_ns else []))
        if addresses:
            ip(dev, ["addr", "add", dev_ip + "/24", "dev", link])
        if peer_ns:
            ip(peer, ["addr", "add", peer_ip + "/24", "dev", link + "p"])
        ip(peer, ["link", "set", link + "p", "up"])
        ip(dev, ["link", "set", link, "up"])
    ip(dev, ["link", "set", "lo", "up"])
    if peer_ns:
        ip(peer, ["link", "set", "lo", "up"])


class BoardNet:
    def __init__(self, work_dir, addresses=True):
        self.work = work_dir
        self.servers = []
        self.holders = []
        self.dev = self._holder()
        self.peer = self._holder()
        lay_links(self.enter(self.dev), self.enter(self.peer), str(self.peer), addresses)

    def _holder(self):
        p = subprocess.Popen(["unshare", "-n", "sleep", "100000"])
        self.holders.append(p)
        own = _netns_of(os.getpid())
        for _ in range(500):
            ns = _netns_of(p.pid)
            if ns and ns != own:
                return p.pid
            time.sleep(0.01)
        self.close()
        raise RuntimeError("no network namespace for the board")

    def enter(self, pid):
        return ["nsenter", "--net=/proc/%d/ns/net" % pid]

    def wrap(self, argv):
        """`argv` run in the device's namespace."""
        return self.enter(self.dev) + list(argv)

    def dev_ip(self, args):
        subprocess.run(self.enter(self.dev) + ["ip"] + args, check=True)

    def peer_ip(self, args):
        subprocess.run(self.enter(self.peer) + ["ip"] + args, check=True)

    def dhcp_server(self, link):
        """busybox udhcpd on `link`'s far end, handing out .100-.150 with the
        far end as router and name server; its process."""
        peer_ip = LINKS[link][1]
        prefix = peer_ip.rsplit(".", 1)[0]
        far = link + "p"
        conf = os.path.join(self.work, "udhcpd-%s.conf" % far)
        leases = os.path.join(self.work, "udhcpd-%s.leases" % far)
        open(leases, "w").close()
        with open(conf, "w") as f:
            f.write("interface %s\nstart %s.100\nend %s.150\nlease_file %s\npidfile %s\n"
                    "opt subnet 255.255.255.0\nopt router %s\nopt dns %s\nopt lease 3600\n"
                    % (far, prefix, prefix, leases, os.path.join(self.work, "udhcpd-%s.pid" % far),
                       peer_ip, peer_ip))
        log = open(os.path.join(self.work, "udhcpd-%s.log" % far), "w")
        p = subprocess.Popen(self.enter(self.peer) + ["busybox", "udhcpd", "-f", "-a", "100", conf],
                             stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.servers.append(p)
        return p

    def close(self):
        for p in self.servers:
            p.terminate()
        for p in self.holders:
            p.kill()
        for p in self.servers + self.holders:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self.servers, self.holders = [], []


USAGE = """usage: board_net.py supplicant ROOT DIR   the fake supplicant as ROOT's wpa_supplicant
       board_net.py exec PROGRAM [ARG...]  in a network namespace of this process's own
                                           (unshare -n board_net.py exec ...): lay out eth0
                                           and wlan0, then become PROGRAM (same pid)"""

if __name__ == "__main__":
    import sys
    if len(sys.argv) == 4 and sys.argv[1] == "supplicant":
        supplicant_peer(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 3 and sys.argv[1] == "exec":
        if _netns_of(os.getpid()) == _netns_of(1):
            sys.exit("board_net.py exec: run it under unshare -n, never in the host's namespace")
        lay_links([], [])
        os.execvp(sys.argv[2], sys.argv[2:])
    else:
        sys.exit(USAGE)
