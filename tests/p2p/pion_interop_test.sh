#!/usr/bin/env bash
# Our RTP/RTCP, H.264 packetizer and SDP against pion (Debian's Go
# packages, tests/p2p/piongo), over files and loopback only:
#  1. an x264 stream made by ffmpeg, packetized by us and depacketized by
#     pion, gives the same NAL units and the same decoded frames (ffmpeg);
#  2. RTP and compound RTCP built by pion decode identically with ours, and
#     what our session and RTCP writer build decodes identically in pion;
#  3. our answer to a pion viewer's offer (H264 102 + RTX 103, Opus, PCMU)
#     is accepted by pion's SetRemoteDescription with H264 102, RTX 103 and
#     PCMU negotiated.
set -uo pipefail
BIN=${BELLCAM_BINARY_DIR:?}/tests/p2p
for tool in piongo rtp_tool; do
  if [[ ! -x $BIN/$tool ]]; then
    echo "FAIL: $BIN/$tool missing: install golang-go and golang-github-pion-webrtc.v3-dev (scripts/setup) and rebuild"
    exit 1
  fi
done
command -v ffmpeg >/dev/null || { echo "FAIL: ffmpeg missing (scripts/setup)"; exit 1; }
TMP=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$TMP"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }
# field JSON KEY: a number or plain string of a flat one-line JSON object.
field() { sed -n "s/.*\"$2\": *\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$1"; }

# 1. H.264 through our packetizer and pion's depacketizer. Two seconds of
# noisy QVGA test pattern: key frames and P slices well above 1190 bytes (FU-A)
# next to small parameter sets (STAP-A).
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=320x240:rate=25,noise=alls=30:allf=t" -t 2 -c:v libx264 \
  -pix_fmt yuv420p -profile:v baseline -g 25 -bf 0 -threads 2 -f h264 "$TMP/in.h264" || { echo "FAIL: ffmpeg could not encode"; exit 1; }
ours=$("$BIN/rtp_tool" packetize "$TMP/in.h264" "$TMP/pkts.bin") || fail "packetizing: $ours"
theirs=$("$BIN/piongo" -mode depack -in "$TMP/pkts.bin" -out "$TMP/out.h264") || fail "pion depacketizer"
echo "ours: $ours  pion: $theirs"
[[ $(field "$ours" frames) == 50 ]] || fail "expected 50 frames: $ours"
[[ $(field "$theirs" packets) == $(field "$ours" packets) ]] || fail "pion saw another packet count"
[[ $(field "$theirs" access_units) == 50 ]] || fail "markers do not close 50 access units"
[[ $(field "$theirs" seq_gaps) == 0 && $(field "$theirs" marker_errors) == 0 ]] \
  || fail "sequence numbers or markers out of step"
if same=$("$BIN/piongo" -mode samenals -a "$TMP/in.h264" -b "$TMP/out.h264"); then
  ok "NAL units byte-identical after pion's depacketizer ($same)"
else
  fail "NAL units differ: $same"
fi
ffmpeg -nostdin -loglevel error -i "$TMP/in.h264" -f framemd5 "$TMP/in.md5"
ffmpeg -nostdin -loglevel error -i "$TMP/out.h264" -f framemd5 "$TMP/out.md5"
if [[ $(grep -vc '^#' "$TMP/in.md5") == 50 ]] && diff <(grep -v '^#' "$TMP/in.md5") <(grep -v '^#' "$TMP/out.md5") >/dev/null; then
  ok "ffmpeg decodes the same 50 frames"
else
  fail "decoded frames differ"
fi

# 2. RTP and RTCP both ways, judged line by line.
"$BIN/piongo" -mode rtpgen -out "$TMP/gen.bin" > "$TMP/gen.pion" || fail "pion rtpgen"
"$BIN/rtp_tool" decode "$TMP/gen.bin" > "$TMP/gen.ours"
if diff "$TMP/gen.pion" "$TMP/gen.ours"; then ok "pion's RTP/RTCP decode identically ($(wc -l < "$TMP/gen.pion") lines)"
else fail "our decoder reads pion's packets differently"; fi
"$BIN/rtp_tool" encode "$TMP/enc.bin" > "$TMP/enc.ours"
"$BIN/piongo" -mode rtpdump -in "$TMP/enc.bin" > "$TMP/enc.pion" || fail "pion rtpdump"
if diff "$TMP/enc.ours" "$TMP/enc.pion"; then ok "our RTP/RTCP decode identically in pion ($(wc -l < "$TMP/enc.ours") lines)"
else fail "pion reads our packets differently"; fi

# 3. Offer from pion, answer from us, SetRemoteDescription in pion.
"$BIN/piongo" -mode offer -offer-out "$TMP/offer.sdp" -answer-in "$TMP/answer.sdp" -timeout 60 > "$TMP/pc.json" &
pp=$!; pids+=("$pp")
for _ in $(seq 1 600); do [[ -s $TMP/offer.sdp ]] && break; sleep 0.1; done
[[ -s $TMP/offer.sdp ]] || { echo "FAIL: pion wrote no offer"; exit 1; }
"$BIN/rtp_tool" answer "$TMP/offer.sdp" "$TMP/answer.sdp" > /dev/null || fail "no answer"
wait "$pp" || fail "pion viewer failed"
pc=$(cat "$TMP/pc.json"); echo "pion: $pc"
[[ $(field "$pc" set_remote) == ok ]] || fail "SetRemoteDescription refused our answer"
for want in '"video_codecs":["video/H264/90000/102","video/rtx/90000/103"]' \
            '"audio_codecs":["audio/PCMU/8000/0"]' '"signaling_state":"stable"'; do
  [[ $pc == *"$want"* ]] || fail "pion negotiated otherwise: wanted $want"
done
a=$TMP/answer.sdp
[[ $(grep -c '^a=rtcp-fb:102 ' "$a") == 3 ]] || fail "three rtcp-fb lines for 102"
grep -q '^m=video 9 UDP/TLS/RTP/SAVPF 102 103' "$a" || fail "video m-line"
grep -q '^a=fmtp:103 apt=102' "$a" || fail "rtx fmtp"
grep -q '^a=ssrc-group:FID 8194 12291' "$a" || fail "ssrc-group FID"
grep -q '^m=audio 9 UDP/TLS/RTP/SAVPF 0' "$a" || fail "audio m-line"
[[ $status == 0 ]] && ok "pion accepts our answer"
exit $status
