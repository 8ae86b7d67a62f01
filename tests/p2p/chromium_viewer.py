#!/usr/bin/env python3
"""Headless Chromium as a WebRTC viewer of the door station, driven through
chromium-driver (python3-selenium). A small local page makes the offer
(H.264 to receive, PCMU both ways from the fake microphone); this script
wraps it in the signalling JSON ("mode":"webrtc", "auth") and carries it and
the device's answer and candidates through the test's two files, one JSON
message a line. Once video plays it reads the page's getStats() twice, 5 s
apart, keeps a screenshot of the playing video element, sends "disconnect"
and prints a JSON summary.

usage: chromium_viewer.py --out F --in F --auth TEXT --stun URL --shot PNG --dir TMP
"""
import argparse
import json
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

PAGE = """<!doctype html><html><body style="margin:0;background:#000">
<video id="v" autoplay muted playsinline width="320" height="240"></video>
<script>
window.start = async function () {
  const pc = new RTCPeerConnection({});
  window.pc = pc;
  const mic = await navigator.mediaDevices.getUserMedia({audio: true});
  const at = pc.addTransceiver(mic.getAudioTracks()[0], {direction: 'sendrecv'});
  const vt = pc.addTransceiver('video', {direction: 'recvonly'});
  at.setCodecPreferences(RTCRtpReceiver.getCapabilities('audio').codecs.filter(c => c.mimeType === 'audio/PCMU'));
  vt.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter(c =>
    (c.mimeType === 'video/H264' && /packetization-mode=1/.test(c.sdpFmtpLine || '') &&
     /profile-level-id=42e01f/.test(c.sdpFmtpLine || '')) || c.mimeType === 'video/rtx'));
  pc.ontrack = e => {
    if (e.track.kind === 'video') {
      const v = document.getElementById('v');
      v.srcObject = new MediaStream([e.track]);
      v.play();
    }
  };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(r => {
    if (pc.iceGatheringState === 'complete') r();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
    setTimeout(r, 3000);
  });
  return pc.localDescription.sdp;
};
window.stats = async function () {
  const out = {video: {}, audio_out: {}, state: window.pc.connectionState};
  (await window.pc.getStats()).forEach(r => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') out.video = r;
    if (r.type === 'outbound-rtp' && r.kind === 'audio') out.audio_out = r;
  });
  const q = document.getElementById('v').getVideoPlaybackQuality();
  out.corrupted = q.corruptedVideoFrames;
  out.width = document.getElementById('v').videoWidth;
  return JSON.stringify(out);
};
</script></body></html>"""


def run_async(driver, expr):
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "(async () => " + expr + ")().then(done, e => done('ERROR ' + e));")


def main():
    ap = argparse.ArgumentParser()
    for name in ("out", "in", "auth", "stun", "shot", "dir"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--device", default="dev1")
    a = ap.parse_args()
    page = os.path.join(a.dir, "viewer.html")
    with open(page, "w") as f:
        f.write(PAGE)
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-device-for-media-stream",
                 "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required",
                 "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + os.path.join(a.dir, "profile"),
                 "--window-size=400,300"):
        opts.add_argument(flag)
    driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=opts)
    summary = {"connected": False}
    try:
        driver.set_script_timeout(30)
        driver.get("file://" + page)
        sdp = run_async(driver, "await window.start()")
        if sdp.startswith("ERROR"):
            raise RuntimeError(sdp)
        sid = "chrome-%d" % (int(time.time() * 1000) % 1000000)
        hdr = lambda t: {"from": "viewer", "to": a.device, "sessionid": sid, "type": t, "trace_id": "trace-" + sid}
        with open(a.out, "a") as f:
            f.write(json.dumps({"header": hdr("offer"), "msg": {"sdp": sdp, "mode": "webrtc", "auth": a.auth,
                                                                "token": [{"urls": a.stun}]}}) + "\n")
        offset, answered, first = 0, False, None
        deadline = time.time() + 25
        while time.time() < deadline:
            with open(getattr(a, "in")) as f:
                f.seek(offset)
                lines = f.readlines()
            for line in lines:
                if not line.endswith("\n"):
                    break
                offset += len(line.encode())
                m = json.loads(line)
                if m["header"].get("sessionid") != sid:
                    continue
                t = m["header"]["type"]
                if t == "answer":
                    res = run_async(driver, "await window.pc.setRemoteDescription({type: 'answer', sdp: %s})"
                                    % json.dumps(m["msg"]["sdp"]))
                    answered = True
                    if isinstance(res, str) and res.startswith("ERROR"):
                        raise RuntimeError(res)
                elif t == "candidate" and answered and m["msg"].get("candidate", "").startswith("a=candidate"):
                    c = m["msg"]["candidate"][2:].strip()
                    run_async(driver, "await window.pc.addIceCandidate({candidate: %s, sdpMid: '0'})" % json.dumps(c))
            st = json.loads(run_async(driver, "await window.stats()"))
            if st["video"].get("framesDecoded", 0) > 0:
                first = st
                break
            time.sleep(0.1)
        if first is None:
            raise RuntimeError("no video decoded: %s" % json.dumps(st)[:500])
        summary["connected"] = True
        time.sleep(5)
        last = json.loads(run_async(driver, "await window.stats()"))
        v = last["video"]
        summary.update({
            "frames_decoded_5s": v.get("framesDecoded", 0) - first["video"].get("framesDecoded", 0),
            "frames_decoded": v.get("framesDecoded", 0), "packets_lost": v.get("packetsLost"),
            "jitter": v.get("jitter"), "codec_width": last["width"], "corrupted": last["corrupted"],
            "audio_packets_sent": last["audio_out"].get("packetsSent", 0), "state": last["state"],
        })
        driver.find_element(By.ID, "v").screenshot(a.shot)
        with open(a.out, "a") as f:
            f.write(json.dumps({"header": hdr("disconnect"), "msg": {"close_reason": 5, "close_reason_local": 0}})
                    + "\n")
        time.sleep(0.5)
    except Exception as e:  # reported in the summary; the test judges it
        summary["error"] = str(e)[:800]
    finally:
        driver.quit()
    print(json.dumps(summary))
    return 0 if summary.get("connected") else 1


if __name__ == "__main__":
    sys.exit(main())
