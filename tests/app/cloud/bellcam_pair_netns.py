#!/usr/bin/env python3
"""Pairing the door station program as the owner's phone app pairs a wired
one: bellcam on a fresh root with its credentials but no token serves the
LAN control protocol and announces itself on the LAN as not activated,
and asks nothing of the cloud; bind frames it refuses (table below) are
answered with the refusal and change nothing; a token the cloud refuses is
taken, tried and refused by the cloud (the refusal in the program's log)
and leaves it offline; the cloud's token then activates it and brings it
online over MQTT, and the next start of the program on that root comes
online without any bind frame (cloud_cfg 1 saved as a paired door
station keeps it). Runs in the cloud namespace of
tests/kavo_ipc_sdk/camera_netns_test.sh, the device's LAN neighbour on
eth0."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bellcam_netns as bn  # noqa: E402

check, wait, sdk = bn.check, bn.wait, bn.sdk
ACTIVE = "kavo.device.active"
# A pairing token of the cloud's form whose middle part the cloud does not know.
REFUSED_TOKEN = "AY87654321ABCD"

# Bind frames the door station refuses: (case, payload, key, reply text).
REFUSED_FRAMES = (
    ("no token member", json.dumps({"tok": sdk.TOKEN}), "pre", "data format error"),
    ("payload not JSON", "{token:" + sdk.TOKEN + "}", "pre", "data format error"),
    ("token of 17 characters", json.dumps({"token": sdk.TOKEN + "EFG"}), "pre",
     "inner process failed"),
    ("payload under another key", json.dumps({"token": sdk.TOKEN}), "local", "parse data error"),
)


def offline(peers, st, what):
    """The device asked the cloud for no activation, met no broker and did
    not say it was online."""
    check(not peers.calls(ACTIVE), "%s: no activation request reached the cloud" % what)
    check(sdk.device_connects(peers) == 0, "%s: the device did not connect to the broker" % what)
    check(not any("mqtt is online" in l for l in st.since(0)), "%s: not online" % what)


def announcements(phone, n):
    """n discovery broadcasts of the door station (each 5 s apart); their
    texts."""
    phone.ask(op="drain")  # the ones heard before now
    seen = []
    for _ in range(n * 3):
        d = phone.discovery(12)
        if d.get("type") == 19 and d.get("src") == bn.DEV_IP:
            seen.append(json.loads(d.get("text", "{}")))
            if len(seen) == n:
                break
    return seen


def main():
    peers = bn.start_peers()
    phone = None
    try:
        st = bn.Station(peers, pair=False)
        st.start()
        if not check(st.wait_text(bn.SDK_STARTED, 0, 120), "the cloud backend started the SDK"):
            return 1
        phone = bn.LanPhone()
        cid = phone.connect()
        check(cid is not None, "the phone app reaches the door station's TCP 6668")
        beat = phone.request(cid, bn.FRM_HEARTBEAT, "", enc="none") if cid else {}
        check(beat.get("type") == bn.FRM_HEARTBEAT and beat.get("ret") == 0,
              "the LAN protocol answers a heartbeat (%s)" % beat)

        # Without a token: two announcements on the LAN (5 s of running
        # apart), each saying "not activated" with the device's address,
        # and nothing asked of the cloud meanwhile.
        seen = announcements(phone, 2)
        check(len(seen) == 2 and all(s.get("ip") == bn.DEV_IP and s.get("active") == 0 for s in seen),
              "no token: the door station announces itself on the LAN as not activated (%s)"
              % [(s.get("ip"), s.get("active")) for s in seen])
        offline(peers, st, "no token")
        check(st.cloud_cfg() in (None, "0"), "no token: cloud_cfg not set (%s)" % st.cloud_cfg())
        if cid:
            phone.close(cid)

        for name, text, key, want in REFUSED_FRAMES:
            c = phone.connect()
            r = phone.request(c, bn.FRM_USER_BIND_REQ, text, enc=key) if c else {}
            if c:
                phone.close(c)
            check(r.get("ret") == 1 and r.get("text") == want,
                  "bind frame with %s: refused with %r (%s)" % (name, want, r))
        seen = announcements(phone, 1)
        check(seen and seen[0].get("active") == 0, "refused bind frames: still not activated")
        offline(peers, st, "refused bind frames")

        # A token the cloud refuses: taken on the LAN, tried with the cloud
        # twice, refused, no MQTT.
        m = st.mark()
        r = phone.bind(REFUSED_TOKEN)
        check(r.get("type") == bn.FRM_USER_BIND_REQ and r.get("ret") == 0 and "text" not in r,
              "bind frame with an unknown token: taken (%s)" % r)
        tried = wait(lambda: len(peers.calls(ACTIVE)) >= 2, 60)
        tokens = [c.get("body", {}).get("token") for c in peers.calls(ACTIVE)]
        check(tried and set(tokens) == {REFUSED_TOKEN[2:10]},
              "unknown token: the activation asks the cloud with it (%s)" % tokens)
        check(st.wait_text("errorCode:TOKEN_INVALID", m, 30),
              "unknown token: the cloud's refusal is logged")
        check(any("gw_active error:" in l for l in st.since(m)),
              "unknown token: the failed activation is logged")
        check(sdk.device_connects(peers) == 0, "unknown token: the device did not connect to the broker")
        check(not any("mqtt is online" in l for l in st.since(0)), "unknown token: not online")
        check(st.cloud_cfg() in (None, "0"), "unknown token: cloud_cfg not set (%s)" % st.cloud_cfg())

        # The cloud's token: activated, online, announced as activated.
        r = phone.bind(sdk.TOKEN)
        check(r.get("ret") == 0, "bind frame with the cloud's token: taken (%s)" % r)
        check(st.wait_online(m, 120), "the cloud's token: activated and online over MQTT")
        tokens = [c.get("body", {}).get("token") for c in peers.calls(ACTIVE)]
        check(tokens[-1:] == [sdk.TOKEN[2:10]], "the last activation carried the cloud's token (%s)"
              % tokens)
        check(sdk.device_connects(peers) >= 1, "the device connected to the broker")
        check(wait(lambda: st.cloud_cfg() == "1", 30), "online: cloud_cfg 1 saved (%s)" % st.cloud_cfg())
        seen = announcements(phone, 1)
        check(seen and seen[0].get("active") == 2,
              "online: the door station announces itself as activated (%s)"
              % [s.get("active") for s in seen])
        phone.stop()
        phone = None
        rc = st.stop()
        check(rc == 0, "SIGTERM: clean stop (%s)" % rc)

        # The root stays paired: the next start comes online by itself.
        calls = len(peers.calls(ACTIVE))
        again = bn.Station(peers, root=st.root, pair=False).start()
        check(again.wait_online(0, 120), "restart: online without a bind frame")
        # The network start reads the cable from the Ethernet controller's
        # node: a paired station on a cable (cloud_cfg 1, no Wi-Fi start)
        # must see it, or its camera layer waits for a Wi-Fi mode first.
        eth = [l for l in again.since(0) if "Ethernet=" in l]
        check(eth and "Ethernet=1 " in eth[0], "restart: start-up sees the cable (%s)" % eth[:1])
        check(len(peers.calls(ACTIVE)) == calls, "restart: no new activation")
        rc = again.stop()
        check(rc == 0, "restart: clean stop (%s)" % rc)

        # Stopped while it still waits for a pairing: the wait for the cloud
        # ends and the program stops cleanly, starting nothing more.
        waiting = bn.Station(peers, pair=False).start()
        check(waiting.wait_text(bn.SDK_STARTED, 0, 120), "unpaired: the cloud backend started the SDK")
        rc = waiting.stop()
        check(rc == 0, "unpaired: clean stop (%s)" % rc)
        check(any("stopped before the cloud came online" in l for l in waiting.since(0)),
              "unpaired: the wait for the cloud was ended by the stop")
        bn.scan_secrets(peers, {"refused token": REFUSED_TOKEN[2:]})
    finally:
        if phone:
            phone.stop()
        status = bn.finish(peers)
    return status


if __name__ == "__main__":
    sys.exit(main())
