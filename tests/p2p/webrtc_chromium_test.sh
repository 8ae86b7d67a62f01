#!/usr/bin/env bash
# The door station's WebRTC session with headless Chromium as the viewer
# (tests/p2p/chromium_viewer.py through chromium-driver): our library
# (webrtc_peer) in namespace A, Chromium in namespace B, the signalling
# through two files of this test. Judged by the page's getStats(): at least
# 100 frames decoded in 5 s, no corrupted frame, packets lost and jitter
# reported; the audio the page sends arrives through kavo_p2p_rtc_recv_frame;
# the connection log closes with reason 5. The screenshot of the playing
# video element stays in the build tree (webrtc_chromium_video.png).
set -uo pipefail
BIN=${BELLCAM_BINARY_DIR:?}/tests/p2p
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/kcp_netns_lib.sh"
source "$HERE/webrtc_netns_lib.sh"
[[ -x $BIN/webrtc_peer ]] || { echo "FAIL: $BIN/webrtc_peer missing (build the tree)"; exit 1; }
for p in /usr/bin/chromium /usr/bin/chromedriver; do
  [[ -x $p ]] || { echo "FAIL: $p missing: install chromium and chromium-driver (scripts/setup)"; exit 1; }
done
PY=/usr/bin/python3  # Debian's interpreter, where python3-selenium lives
"$PY" -c "import selenium" 2>/dev/null || { echo "FAIL: python3-selenium missing (scripts/setup)"; exit 1; }
wr_begin
AUTH="chromium-auth-41aa"
SHOT=$BIN/webrtc_chromium_video.png
rm -f "$SHOT"

wr_clip "testsrc2=size=320x240:rate=25"
touch "$TMP/dev.txt" "$TMP/view.txt"
ip netns exec "$KN_A" "$BIN/webrtc_peer" --out "$TMP/dev.txt" --in "$TMP/view.txt" --log "$TMP/log.txt" \
  --h264 "$TMP/in.h264" --repeat 5 --auth "$AUTH" --secs 40 > "$TMP/dev.json" 2> "$TMP/dev.err" &
pd=$!; KN_PIDS+=("$pd")
ip netns exec "$KN_B" env HOME="$TMP" "$PY" "$HERE/chromium_viewer.py" --out "$TMP/view.txt" --in "$TMP/dev.txt" \
  --auth "$AUTH" --stun "stun:$KN_IP_B:3479" --shot "$SHOT" --dir "$TMP" > "$TMP/view.json" 2> "$TMP/view.err" &
pv=$!; KN_PIDS+=("$pv")
wait "$pv"; wait "$pd"
DEV=$(tail -n 1 "$TMP/dev.json"); VIEW=$(tail -n 1 "$TMP/view.json")
echo "device $DEV"
echo "chromium $VIEW"
[[ -s $TMP/view.json ]] || { tail -20 "$TMP/view.err"; }
"$PY" - "$VIEW" <<'PY' || status=1
import json, sys
v = json.loads(sys.argv[1])
def need(ok, what):
    if not ok:
        print("FAIL: " + what); globals()["bad"] = True
bad = False
need(v.get("connected"), "chromium did not play: %s" % v.get("error"))
need(v.get("frames_decoded_5s", 0) >= 100, "frames decoded in 5 s: %s" % v.get("frames_decoded_5s"))
need(v.get("corrupted") == 0, "corrupted frames: %s" % v.get("corrupted"))
need(isinstance(v.get("packets_lost"), int), "packetsLost not reported")
need(isinstance(v.get("jitter"), (int, float)), "jitter not reported")
need(v.get("codec_width") == 320, "video width %s" % v.get("codec_width"))
sys.exit(1 if bad else 0)
PY
(( $(json_field "$DEV" audio_recv) >= 50 )) || fail "the page's audio: $(json_field "$DEV" audio_recv) packets through recv_frame"
[[ -s $SHOT ]] || fail "no screenshot of the video element"
grep -q '"close_reason":5' "$TMP/log.txt" || fail "connection log without close reason 5"
(( status == 0 )) && echo "ok: chromium played the door station's video; screenshot $SHOT"
exit $status
