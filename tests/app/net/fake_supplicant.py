#!/usr/bin/env python3
"""A stand-in for wpa_supplicant's control socket, for tests that need
replies a real supplicant will not give (40 scan results, escaped SSIDs,
failures, silence).

    fake_supplicant.py --path SOCKET --rules RULES.json --log LOG

It binds a datagram UNIX socket at SOCKET and answers each command by the
first rule whose "cmd" equals the command (or is its prefix when the rule's
text ends in '*'):

    [{"cmd": "ADD_NETWORK", "reply": "12\\n"},
     {"cmd": "SCAN", "reply": "FAIL\\n"},
     {"cmd": "STATUS", "reply": null},                 # never answers
     {"cmd": "PING", "events": ["<3>CTRL-EVENT-SCAN-RESULTS "], "reply": "PONG\\n"}]

"replies" instead of "reply" answers the matching commands in turn (the
last one stays). "notify" events go, after the reply, to every client that
sent ATTACH, as a real supplicant reports what a command set off; while no
client is attached they are kept for the next one. "events" are sent to the asking client before its reply,
as unsolicited messages arrive on a real control socket. Commands without a rule get
"PING" -> "PONG\\n", "ATTACH"/"DETACH" -> "OK\\n", anything else "OK\\n".
Every command received is appended to LOG as one JSON string per line, so a
test sees exactly what reached the peer. SIGTERM ends it and removes SOCKET.
"""
import argparse
import json
import os
import signal
import socket
import sys


def default_reply(cmd):
    if cmd == "PING":
        return "PONG\n"
    return "OK\n"


def find_rule(rules, cmd):
    for rule in rules:
        pattern = rule.get("cmd", "")
        if pattern.endswith("*"):
            if cmd.startswith(pattern[:-1]):
                return rule
        elif cmd == pattern:
            return rule
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--path", required=True)
    ap.add_argument("--rules", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    with open(args.rules, encoding="utf-8") as f:
        rules = json.load(f)

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(args.path):
        os.unlink(args.path)
    # The log exists before the socket does: a client that sees the socket
    # can read the log.
    open(args.log, "w").close()
    sock.bind(args.path)

    def stop(_signo, _frame):
        try:
            os.unlink(args.path)
        finally:
            sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    attached = []
    kept = []
    while True:
        data, client = sock.recvfrom(65536)
        cmd = data.decode("latin-1")
        with open(args.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(cmd) + "\n")
        rule = find_rule(rules, cmd)
        if cmd == "ATTACH" and client and client not in attached:
            attached.append(client)
        elif cmd == "DETACH" and client in attached:
            attached.remove(client)
        notify = []
        if rule is None:
            reply = default_reply(cmd)
            events = []
        else:
            if "replies" in rule:
                turn = rule.setdefault("turn", 0)
                replies = rule["replies"]
                reply = replies[min(turn, len(replies) - 1)]
                rule["turn"] = turn + 1
            else:
                reply = rule.get("reply")
            events = rule.get("events", [])
            notify = rule.get("notify", [])
        if not client:
            continue  # an unbound client cannot be answered
        for ev in events:
            sock.sendto(ev.encode("latin-1"), client)
        if reply is not None:
            sock.sendto(reply.encode("latin-1"), client)
        kept.extend(notify)
        for peer in list(attached) if kept else []:
            for ev in kept:
                try:
                    sock.sendto(ev.encode("latin-1"), peer)
                except OSError:
                    attached.remove(peer)
                    break
        if attached:
            kept = []


if __name__ == "__main__":
    main()
