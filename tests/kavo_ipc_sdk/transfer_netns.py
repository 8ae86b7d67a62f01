#!/usr/bin/env python3
"""Phones reach the door station's P2P transfer layer through the cloud.

Runs inside the cloud namespace of camera_netns_test.sh, on the peers of
the camera SDK's namespace check (mosquitto and tools/cloudsim here, the
driver build/bin/ipc_sdk --p2p in the device namespace, coturn and the relay
stand-in here too). The test phone (build/bin/testphone) runs as the phone
app in a namespace of its own, routed through this one: it asks the cloud
stand-in for its login and server tokens and signals through it (MQTT
protocol 302 both ways, or the moto topic); on the LAN route it runs here,
on the device's link, finds the device by its discovery broadcast and
signals over its LAN port through the LAN test client. Each route carries a login and commands:
host candidates, TURN through coturn and the TCP relay with the direct path
cut by nft here. Five phones hold the five slots while a sixth is refused;
the connection log's records reach the cloud as log sequences. Exit status
1 when any case failed.
"""

import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import time

import ipc_sdk_netns as base

PHONE = os.environ["TESTPHONE"]
PHONE_NS, PHONE_IP, DEV_IP = os.environ["PHONE_NS"], os.environ["PHONE_IP"], os.environ["DEV_IP"]
TURN_PORT = int(os.environ["TURN_PORT"])
TURN_USER, TURN_PASSWORD = os.environ["TURN_USER"], os.environ["TURN_PASSWORD"]
RELAY_TCP_PORT = int(os.environ["RELAY_TCP_PORT"])
RELAY_CREDENTIAL = os.environ["RELAY_CREDENTIAL"]
RELAY_EVENTS = os.environ["RELAY_EVENTS"]
phone_logs = []  # every phone's output and log, for the scan for secrets
# The commands every route carries once logged in: the reply to command 10,
# the query (event 18, answered 7 by the driver), the video start.
COMMANDS = ("connect 30000\nlogin\nsend 1 10 0\nexpect 1 65537\nsend 2 1 0 5\nexpect 2 5 7\n"
            "send 3 6 0 0 0\nexpect 3 0 1\nclose\n")


class P2PDevice(base.Device):
    """The driver with the transfer layer started once online."""

    def __init__(self, root, mode_flag="--p2p"):
        argv = ["ip", "netns", "exec", base.DEV_NS, base.DRIVER, "--root", root, "--mode", "2",
                "--token", base.TOKEN, mode_flag]
        base.OutputLines.__init__(self)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        base.devices.append(self)
        self.follow(self.proc)


def device_signalling(peers, topic, since):
    """The device's protocol-302 publications on `topic` among what the broker
    carried from position `since` on."""
    n = 0
    for e in peers.get("mqtt_received")[since:]:
        if e.get("topic") != topic:
            continue
        try:
            body = json.loads(e.get("text", ""))
        except ValueError:
            continue
        n += isinstance(body, dict) and body.get("protocol") == 302
    return n


def nft(rules):
    """This namespace's rule set (empty: plain routing)."""
    subprocess.run(["nft", "flush", "ruleset"], check=True)
    if rules:
        subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True)


# The device and the phone cannot reach each other; both reach the cloud.
CUT = """table ip filter {
  chain c_fwd { type filter hook forward priority 0; policy accept;
    ip saddr %s ip daddr %s counter drop; ip saddr %s ip daddr %s counter drop; }
}""" % (DEV_IP, PHONE_IP, PHONE_IP, DEV_IP)


def cut_packets():
    out = subprocess.run(["nft", "list", "ruleset"], stdout=subprocess.PIPE).stdout.decode()
    return sum(int(n) for n in re.findall(r"counter packets (\d+)", out))


def launch_phone(peers, script, name, route="mqtt", moto_id=None, tokens=None, extra=()):
    """Starts one test phone; (process, its output file, its log file)."""
    work = os.path.join(base.WORK, "phone-" + name)
    os.makedirs(work)
    peers.post("fixture", {"app_tokens": tokens})
    with open(os.path.join(work, "script"), "w") as f:
        f.write(script)
    # On the LAN route the phone shares the device's link (this namespace)
    # and finds the device by its discovery broadcast.
    argv = ([] if route == "lan" else ["ip", "netns", "exec", PHONE_NS]) + [
        PHONE, "--cloud", peers.ctl[:-len("/_ctl/")], "--dev", base.DEV_ID, "--route", route,
        "--script", os.path.join(work, "script")]
    if moto_id:
        argv += ["--moto", moto_id]
    argv += list(extra)
    out, err = os.path.join(work, "out"), os.path.join(work, "err")
    with open(out, "w") as o, open(err, "w") as e:
        return subprocess.Popen(argv, stdout=o, stderr=e), out, err


def finish_phone(launched):
    """(status, output, log) of a launched phone once it ended."""
    proc, out_path, err_path = launched
    rc = proc.wait(120)
    out, err = open(out_path).read(), open(err_path, errors="replace").read()
    print(out, end="", flush=True)
    phone_logs.append(out + err)
    return rc, out, err


def run_phone(peers, script, name, **kw):
    """One test phone's run; (status, output, log, broker position before it)."""
    since = len(peers.get("mqtt_received"))
    return finish_phone(launch_phone(peers, script, name, **kw)) + (since,)


def start_device(peers):
    """The driver with the transfer layer, started once online."""
    # P2P type 4: sessions are signalled over MQTT.
    peers.post("fixture", {"p2p_config": dict(base.P2P, type=4)})
    dev = P2PDevice(base.make_root("p2p", peers))
    inited = dev.wait_json(0, "cmd", "p2p_init", 1, 90)
    base.check(bool(inited) and inited[0].get("ret") == 0, "the transfer layer starts once online")
    return dev


def turn_tokens():
    """coturn's STUN and TURN as the session's ICE servers."""
    return {"ices": [{"urls": "stun:%s:%d" % (base.CLOUD_IP, TURN_PORT)},
                     {"urls": "turn:%s:%d" % (base.CLOUD_IP, TURN_PORT), "username": TURN_USER,
                      "credential": TURN_PASSWORD}]}


def tcp_tokens(sid):
    """The TCP relay stand-in alone, for relay session `sid`."""
    return {"tcpRelay": {"urls": ["tcp4:%s:%d" % (base.CLOUD_IP, RELAY_TCP_PORT)],
                         "domain": "relay.test", "sessionId": sid, "username": "door-user",
                         "credential": RELAY_CREDENTIAL}}


def main():
    peers = base.Peers()
    status = 0
    try:
        dev = start_device(peers)
        pws = [p for p in peers.get("camera")["passwords"] if p.get("accepted")]
        base.check(bool(pws), "the device reported its P2P password")
        password = pws[-1]["password"] if pws else ""
        out_topic = "smart/device/out/" + base.DEV_ID
        in_topic = "smart/device/in/" + base.DEV_ID
        stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # silent: host candidates only
        stun.bind((base.CLOUD_IP, 0))
        host_only = {"ices": [{"urls": "stun:%s:%d" % (base.CLOUD_IP, stun.getsockname()[1])}]}

        rc, out, err, since = run_phone(peers, COMMANDS, "host", tokens=host_only)
        base.check(rc == 0, "a phone with its login from the cloud logs in over host candidates "
                   "and the command channel answers")
        base.check(device_signalling(peers, out_topic, since) > 0,
                   "the device answered the offer with protocol-302 publications on its own topic, "
                   "which the cloud stand-in decoded for the phone")
        base.check("on ice status: 1" in err, "the session went over ICE")

        rc, out, err, _ = run_phone(peers, "connect 30000\nlogin ad000000\nclosed 5\n", "bad",
                                    tokens=host_only)
        base.check(rc == 0, "a wrong password is refused with close reason 5")
        def p2p_seqs():
            return [str(e.get("text")) for e in peers.received("log/log_seq/")
                    if str(e.get("text")).startswith("p2p_mod")]
        seqs = base.wait(lambda: len(p2p_seqs()) >= 2 and p2p_seqs(), 20) or []
        base.check(any(re.search(r"\b42:\d+\]", t) for t in seqs) and
                   any(re.search(r"\[17:\d+\]", t) for t in seqs),
                   "the connection log's slot reset (42) and failed login (17) reach the cloud "
                   "as log sequences (%s)" % seqs)

        rc, out, err, since = run_phone(peers, COMMANDS, "moto", route="moto", moto_id="motoA1",
                                        tokens=host_only)
        moto = device_signalling(peers, "/av/moto/motoA1/d/" + base.DEV_ID, since)
        base.check(rc == 0 and moto > 0,
                   "with a moto id the answers arrive on /av/moto/motoA1/d/<devId> (%d)" % moto)
        base.check(device_signalling(peers, out_topic, since) == 0,
                   "with a moto id nothing of the session goes to the device's own topic")

        rc, out, err, since = run_phone(peers, COMMANDS, "lan", route="lan", tokens=host_only)
        base.check(rc == 0, "a phone that found the device by its discovery broadcast sends its "
                   "offer over the LAN port (command 32), logs in and the command channel answers")
        carried = [e["topic"] for e in peers.get("mqtt_received")[since:]
                   if e.get("topic") in (in_topic, out_topic)]
        base.check(not carried, "an offer over LAN is answered over LAN only: the broker carried "
                   "nothing of the session (%s)" % carried)

        # Five phones hold the five slots; a sixth is refused with reason 4,
        # which the connection log reports as record 18.
        go = os.path.join(base.WORK, "five-go")
        five = [launch_phone(peers, "connect 30000\nlogin\nsend 1 10 0\nexpect 1 65537\nhold %s\n"
                             "close\n" % go, "five%d" % i, tokens=host_only) for i in range(5)]
        base.wait(lambda: all('"reply"' in open(p[1]).read() or p[0].poll() is not None
                              for p in five), 60)
        rc, out, err, _ = run_phone(peers, "connect 30000\nlogin\nclosed 4\n", "sixth",
                                    tokens=host_only)
        open(go, "w").close()
        held = [finish_phone(p)[0] for p in five]
        base.check(held == [0] * 5 and rc == 0,
                   "with five phones logged in (%s) a sixth is closed with reason 4" % held)
        def refused(t):
            return re.search(r"\b18:\d+\]", t)
        seqs = base.wait(lambda: any(refused(t) for t in p2p_seqs()) and p2p_seqs(), 20) or p2p_seqs()
        base.check(any(refused(t) for t in seqs),
                   "the refusal for want of a slot (18) reaches the cloud as a log sequence (%s)" %
                   seqs[-3:])

        # The direct path cut: TURN through coturn.
        nft(CUT)
        rc, out, err, _ = run_phone(peers, COMMANDS, "turn", tokens=turn_tokens())
        base.check(rc == 0 and cut_packets() > 0,
                   "with the direct path cut (%d datagrams dropped) the session goes through "
                   "coturn, logs in and the command channel answers" % cut_packets())
        base.check("on turn sock status: 0" in err and "create permission for peer" in err,
                   "coturn gave the phone a relay and a permission for the device's relay")

        # Only the TCP relay offered.
        sid = "rs-tcp-%d" % os.getpid()
        rc, out, err, _ = run_phone(peers, COMMANDS, "tcp", tokens=tcp_tokens(sid))
        events = [json.loads(l) for l in open(RELAY_EVENTS) if l.strip()]
        acks = [e for e in events if e.get("ev") == "ack" and e.get("sid") == sid]
        fwd = [e for e in events if e.get("ev") == "data" and e.get("proto") == "tcp" and
               e.get("forwarded")]
        base.check(rc == 0 and len(acks) == 2 and fwd and "on tcp status: 1" in err,
                   "with only the TCP relay offered both sides join it (%d), the session goes "
                   "over it (%d records forwarded), logs in and the command channel answers" %
                   (len(acks), len(fwd)))
        nft("")
        stun.close()

        events = [json.loads(l) for l in dev.lines if l.startswith("{\"event\":\"p2p\"")]
        base.check(any(e.get("id") == 18 for e in events) and any(e.get("id") == 0 for e in events),
                   "the driver saw the query and the video start")
        digest = hashlib.md5((password + "||" + base.LOCAL_KEY).encode()).hexdigest()
        sources = {"device": "\n".join(dev.lines), "phones": "\n".join(phone_logs),
                   "mqtt": json.dumps(peers.get("mqtt_received"))}
        leaked = [(i, k) for i, s in enumerate([password, digest, base.LOCAL_KEY])
                  for k, t in sources.items() if not s or s in t]
        base.check(not leaked, "neither the password, its digest nor the local key reaches the "
                   "device's or the phones' output or MQTT (%s)" % leaked)
        # The relay's credential travels in the offer by design, but the
        # device never writes it out.
        base.check(RELAY_CREDENTIAL not in sources["device"],
                   "the relay credential does not reach the device's output")
        dev.quit()
    finally:
        peers.stop()
    if base.failures:
        print("FAILED: %d" % len(base.failures))
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
