#!/usr/bin/env python3
"""The door station program with its cloud: start and online (prompt 17,
status LED, cloud_cfg saved, the skills carrying both video channels), the
cloud clock and time zone, a call rung while online, the broker stopped
(prompt 18, LED offline) and started again (prompt 17, cloud_cfg saved
again), and no fixture secret in any log. Runs in the cloud namespace of
tests/kavo_ipc_sdk/camera_netns_test.sh."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bellcam_netns as bn  # noqa: E402

sys.path.insert(0, os.path.join(bn.SRC, "tests", "app", "scripts"))
import accept_boot as ab  # noqa: E402  (tones, speaker and key helpers)

check, wait, sdk = bn.check, bn.wait, bn.sdk
SUCCESS, FAIL = "cloud_success_eng.mp3", "cloud_fail_eng.mp3"
TONES = {SUCCESS: 1950, FAIL: 1750, "Rings_01.mp3": 550, "boot.mp3": 350, "di.mp3": 450,
         "cloud_cfg_eng.mp3": 1850, "unlock_eng.mp3": 1650}


def prompt_seconds(st, name):
    ab.TONES.clear()
    ab.TONES.update(TONES)
    return ab.tone_stretch(ab.speaker_samples(st, 120), TONES[name])[0]


def dress(st):
    """Each sound a tone of its own (so the speaker tells which played),
    the decoders of this build."""
    for f, hz in TONES.items():
        ab.write_tone(st.path("/usr/res/sounds/" + f), hz, 0.5)
    plugins = os.path.join(os.path.dirname(os.path.dirname(bn.BELLCAM)), "adec_plugins")
    os.makedirs(st.path("/usr/lib/adec"), exist_ok=True)
    for so in os.listdir(plugins) if os.path.isdir(plugins) else []:
        if so.endswith(".so"):
            os.symlink(os.path.join(plugins, so), st.path("/usr/lib/adec/" + so))


def main():
    peers = bn.start_peers()
    try:
        # The cloud's summer time runs now (in the cloud's clock).
        now = int(time.time()) + sdk.T_OFFSET
        peers.post("fixture", {"dynamic_config": {"config": {"stdTimeZone": "+01:00",
                                                             "dstIntervals": [[now - 86400, now + 86400]]},
                                                  "ackId": "ack56"}})
        st = bn.Station(peers)
        dress(st)
        st.start()
        online = st.wait_online(0, 60)
        if not check(bool(online), "bellcam comes online over MQTT"):
            return 1
        check(wait(lambda: prompt_seconds(st, SUCCESS) >= 0.4, 10),
              "online: the cloud-success prompt sounds")
        check(wait(lambda: st.read("/run/led/status") == "on", 5),
              "online: status LED on (%r)" % st.read("/run/led/status"))
        check(wait(lambda: st.cloud_cfg() == "1", 10), "online: cloud_cfg 1 saved (%s)" % st.cloud_cfg())
        skills = wait(lambda: peers.get("camera")["skills"], 20) or []
        check(bool(skills) and '\\"video_num\\":2' in skills[-1],
              "the skills carry both video channels (%s)" % skills[-1:])
        # Clock and zone from the cloud: its time, one hour on inside its
        # summer time; TZ from the zone (+01:00).
        check(st.wait_text("upload skill...", 0, 20), "the services after online started")
        want = time.time() + sdk.T_OFFSET + 3600

        def clock_setting():
            for l in st.since(0):
                m = re.search(r"clock set to (\d+), TZ (GMT[-+]\d+:\d\d)", l)
                if m and abs(int(m.group(1)) - want) < 30:
                    return m
            return None
        m = wait(clock_setting, 40)
        last = [l for l in st.since(0) if "clock set to" in l][-1:]
        check(m is not None and m.group(2) == "GMT-1:00",
              "the board clock is the cloud's time plus the summer hour, TZ GMT-1:00 (%s, want %d)"
              % (last, want))

        # A call while online: the cloud media user starts, the configured
        # ring tone sounds, the event job sends the door-bell request with a
        # picture; the unlock key's prompt ends the ring.
        fd = os.open(st.path("/dev/input/event0"), os.O_RDWR)
        m = st.mark()
        os.write(fd, ab.key_event(154, 1))
        os.write(fd, ab.key_event(154, 0))
        check(st.wait_text("send kavo event: 0", m, 10), "call: the door-bell request is sent")
        out = "\n".join(st.since(m))
        check("type:1 is_notic:0" in out, "call: cloud media user started")
        door = [l.split(" ", 1)[1] for l in st.read("/run/door.log").splitlines() if " " in l]
        check("power 5 1" in door, "call: call output pulsed")
        ring = lambda: ab.tone_stretch(ab.speaker_samples(st, 300), TONES["Rings_01.mp3"])
        check(wait(lambda: ring()[0] >= 1.5, 10), "call: the ring tone sounds (%s)" % (ring(),))
        os.write(fd, ab.key_event(151, 1))
        os.write(fd, ab.key_event(151, 0))
        unlock = lambda: ab.tone_stretch(ab.speaker_samples(st, 300), TONES["unlock_eng.mp3"])
        check(wait(lambda: unlock()[0] >= 0.4, 10), "unlock: the prompt sounds (%s)" % (unlock(),))
        rung = ring()[0]
        time.sleep(1.0)
        check(ring()[0] <= rung + 0.1, "unlock: the prompt ended the ring")
        os.close(fd)

        # The broker goes away and comes back.
        m = st.mark()
        bn.stop_broker(peers)
        check(st.wait_text("mqtt is offline", m, 90), "broker stopped: offline reported")
        check(wait(lambda: prompt_seconds(st, FAIL) >= 0.4, 10), "offline: the cloud-fail prompt sounds")
        check(wait(lambda: st.read("/run/led/status") == "off", 5), "offline: status LED off")
        before = prompt_seconds(st, SUCCESS)
        check(bn.start_broker(peers), "broker started again")
        check(st.wait_online(m, 120), "back online")
        check(wait(lambda: prompt_seconds(st, SUCCESS) >= before + 0.4, 10),
              "online again: the cloud-success prompt sounds again")
        check(wait(lambda: st.read("/run/led/status") == "on", 5), "online again: status LED on")
        # cloud_cfg is set and its save asked for again; the device core
        # writes the file only when the configuration changed, so the saved
        # copy still holds 1.
        check(st.cloud_cfg() == "1", "online again: cloud_cfg 1 saved (%s)" % st.cloud_cfg())
        rc = st.stop()
        check(rc == 0, "SIGTERM: clean stop (%s)" % rc)
        bn.scan_secrets(peers)
    finally:
        status = bn.finish(peers)
    return status


if __name__ == "__main__":
    sys.exit(main())
