#!/usr/bin/env python3
"""The door station upgraded and reset by its cloud: cloudsim announces
signed firmware (protocol 15, the MD5 in upper case) while a test phone
watches live -> bellcam closes the phone's session (local reason 9),
releases its media, downloads the image to the card, reports progress,
stages update.img and reboots; started
again on the same root it applies the image. Firmware signed over other
bytes is not staged, and still reboots. The cloud's reset_factory resets
and reboots; the next start restores the factory configuration. No
download URL or fixture secret in any log. Runs in the
cloud namespace of tests/kavo_ipc_sdk/camera_netns_test.sh (with the
phone's namespace); the release test key's private half comes in
FW_TEST_PRIVATE_KEY."""

import json
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bellcam_netns as bn  # noqa: E402
import live_talk_netns as lt  # noqa: E402  (the test phones and what they saw)

check, wait, sdk = bn.check, bn.wait, bn.sdk
KEY = os.environ.get("FW_TEST_PRIVATE_KEY", "")
IMAGE = os.path.join(sdk.WORK, "fw.bin")


def progress(peers):
    return [int(json.loads(e["text"])["data"]["progress"]) for e in peers.received("out/")
            if '"protocol":16' in e.get("text", "")]


def fat_supported():
    with open("/proc/filesystems") as f:
        return any(l.split()[-1] == "vfat" for l in f if l.strip())


def make_card(path, mb=64):
    """The card image: FAT as on the board; where this kernel has no FAT
    driver, ext2 (the door station only asks whether the card is mounted)."""
    if fat_supported():
        return FAT_CARD(path, mb)
    with open(path, "wb") as f:
        f.truncate(mb << 20)
    subprocess.run(["mkfs.ext2", "-q", "-F", path], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


FAT_CARD = bn.make_card
bn.make_card = make_card


def card_file(st, name):
    """A file of the station's card image, None when absent."""
    if fat_supported():
        argv = ["mtype", "-i", st.card, "::" + name]
    else:
        argv = ["debugfs", "-R", "cat /" + name, st.card]
    r = subprocess.run(argv, capture_output=True)
    return r.stdout if r.returncode == 0 and r.stdout else None


def key(st, name):
    return st.read("/keystore/" + name).strip()


def rebooted(st, timeout=120):
    """The program asked for a reboot and ended."""
    return wait(lambda: st.proc.poll() is not None, timeout) and "reboot" in st.read("/run/reboot")


def watching_phone(peers, st):
    """A test phone on the live sub stream, then waiting for the door
    station to close its session; None when it never saw a picture."""
    phone, media = lt.launch(peers, "upgrade", "connect 30000\nlogin\nsend 1 6 0 0 0\nexpect 1 0 1\n"
                             "await 96 25 30000\nclosed 9 120000\n")
    if not check(lt.wait_awaited(phone, 96, 60) and bool(lt.encoders(st)),
                 "a phone watches before the announcement (encoders %s)" % lt.encoders(st)):
        phone[0].kill()
        lt.tn.finish_phone(phone)
        return None
    return phone, media


def check_released(st, mark, phone, media):
    """The phone's session ended with the local reason 9 and the capture
    stopped before the download began."""
    rc, out, _ = lt.tn.finish_phone(phone)
    closed = [json.loads(l) for l in out.splitlines() if '"event":"closed"' in l]
    check(rc == 0 and closed and closed[0]["closed"] and closed[0]["reason_local"] == 9,
          "the phone's session is closed, close_reason_local 9 (%s)" % closed)
    lines = st.since(mark)

    def first(*texts):
        return next((i for i, l in enumerate(lines) if all(t in l for t in texts)), None)
    # The transport's "close session", the media recorder's deinit done.
    closing, stopped, loading = (first("close session"), first("media_rec_deinit", "<---"),
                                 first("Download update image success!"))
    check(None not in (closing, stopped, loading) and closing < stopped < loading,
          "sessions closed, then media released, then the download (lines %s, %s, %s)"
          % (closing, stopped, loading))


def run(peers, root=None):
    st = bn.Station(peers, root=root)
    if os.path.exists(st.path("/run/reboot")):
        os.unlink(st.path("/run/reboot"))
    st.start()
    return st


def main():
    if not KEY:
        print("FAIL: FW_TEST_PRIVATE_KEY is not set (the build's test signing key)")
        return 1
    with open(IMAGE, "wb") as f:
        f.write(os.urandom(300 * 1024))
    files = {"fw.bin": {"path": IMAGE, "type": 0, "version": "1.6.0", "md5_case": "upper"}}
    peers = sdk.Peers(max_seconds=600, files=files, fw_key=KEY)
    stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # silent: host candidates only
    try:
        peers.post("fixture", {"p2p_config": dict(sdk.P2P, type=4)})
        stun.bind((sdk.CLOUD_IP, 0))
        lt.HOST_ONLY["ices"] = [{"urls": "stun:%s:%d" % (sdk.CLOUD_IP, stun.getsockname()[1])}]
        st = run(peers)
        if not check(bool(st.wait_online(0, 90)), "bellcam comes online"):
            return 1
        check(bool(wait(lambda: [p for p in peers.get("camera")["passwords"] if p["accepted"]], 60)),
              "bellcam reported its P2P password")
        phone = watching_phone(peers, st)
        m = st.mark()
        peers.publish(15, {"firmwareType": 0})
        check(st.wait_text("Rev Upgrade Info", m, 60), "the announcement reaches the upgrade callback")
        check(rebooted(st), "the upgrade ends in a reboot")
        if phone:
            check_released(st, m, *phone)
        with open(IMAGE, "rb") as f:
            image = f.read()
        check(card_file(st, "update.img") == image, "update.img on the card is the cloud's image")
        check(key(st, "Doorbell") == "update" and key(st, "OtaUpdate") == "/mnt/sdcard/update.img",
              "staged: Doorbell %r, OtaUpdate %r" % (key(st, "Doorbell"), key(st, "OtaUpdate")))
        pr = progress(peers)
        check(len(pr) >= 3 and max(pr[:-2]) <= 49 and pr[-2] <= 59 and pr[-1] == pr[-2] + 10,
              "progress at the cloud: at most 49, then +10, then +10 (%s)" % pr)
        check(not any("files/fw.bin" in l for l in st.since(0)), "the download URL is not logged")

        # Started again on the same root: the start-up applies the image.
        st = run(peers, st.root)
        check(st.wait_text("Update success", 0, 60), "the next start applies the staged image")
        wait(lambda: st.proc.poll() is not None, 20)
        st.stop()
        # The new firmware's first start finds no flag left (the simulated
        # update script changes nothing): clear it as the new system would.
        with open(st.path("/keystore/Doorbell"), "w") as f:
            f.write("none")

        # Firmware signed over other bytes: nothing staged, still a reboot.
        peers.post("file_spec", {"fw.bin": {"sign_tamper": True, "md5_case": ""}})
        st = run(peers, st.root)
        check(bool(st.wait_online(0, 90)), "online again after the update")
        staged_before = key(st, "Doorbell")
        m = st.mark()
        peers.publish(15, {"firmwareType": 0})
        check(rebooted(st), "a badly signed image still ends in a reboot")
        check(key(st, "Doorbell") != "update", "a badly signed image is not staged (%r, before %r)"
              % (key(st, "Doorbell"), staged_before))
        check(any("firmware signature check failed" in l for l in st.since(m)),
              "the signature check refused it")

        # The cloud's factory reset.
        st = run(peers, st.root)
        check(bool(st.wait_online(0, 90)), "online for the reset")
        m = st.mark()
        peers.publish(11, {}, extra={"type": "reset_factory"})
        check(rebooted(st, 60), "reset_factory ends in a reboot")
        lines = st.since(m)
        check(any("curr event:6" in l for l in lines), "the LED shows the reset (event 6)")
        cfg = re.search(r"^cloud_cfg\s*=\s*(\d+)", st.read("/mnt/UDISK/config.cfg"), re.M)
        check(cfg is not None and cfg.group(1) == "0", "cloud_cfg 0 saved (%s)" % (cfg and cfg.group(1)))
        check(key(st, "Doorbell") == "reset", "boot flag reset (%r)" % key(st, "Doorbell"))
        st = run(peers, st.root)
        check(st.wait_text("reset starting...", 0, 30), "the next start restores the factory configuration")
        check(wait(lambda: key(st, "Doorbell") == "none", 10), "and clears the flag (%r)" % key(st, "Doorbell"))
        st.stop()
        bn.scan_secrets(peers)
    finally:
        stun.close()
        status = bn.finish(peers)
    return status


if __name__ == "__main__":
    sys.exit(main())
