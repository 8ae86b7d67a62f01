#!/usr/bin/env bash
# The door station's WebRTC sessions against a pion viewer (Debian's Go
# packages, tests/p2p/pionviewer): our library (webrtc_peer) in namespace A,
# pion in namespace B, the signalling through two files of this test.
#  1. clean link: DTLS handshake, pion's NAL units identical to the clip
#     (three P frames before the first key frame refused), PCMU both ways,
#     the 5 s statistics report, the connection log (role callee, close
#     reason 5 on the viewer's disconnect; neither it nor the library's log
#     holds the offer's auth text or the token's TURN user and credential);
#  2. 5 % loss each way (nft): pion's NACKs served (report shows
#     rtp_nack_success_cnt > 0 and the NACK round-trip fields);
#  3. refusals: auth refused (7), a fingerprint that is not the viewer's
#     certificate's (9), a viewer that never answers DTLS (2, the DTLS clock
#     moved on 16 s instead of waiting).
set -uo pipefail
BIN=${BELLCAM_BINARY_DIR:?}/tests/p2p
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/kcp_netns_lib.sh"
source "$HERE/webrtc_netns_lib.sh"
for tool in pionviewer piongo webrtc_peer; do
  if [[ ! -x $BIN/$tool ]]; then
    echo "FAIL: $BIN/$tool missing: install golang-go and golang-github-pion-webrtc.v3-dev (scripts/setup) and rebuild"
    exit 1
  fi
done
command -v python3 >/dev/null || { echo "FAIL: python3 missing (scripts/setup)"; exit 1; }
# CLEAN_ONLY=1 stops after the clean run (when looking into a failure).
wr_begin
AUTH="viewer-auth-7f3c91d2"
TURN_CRED="turn-secret-5d1e0a"

wr_clip "testsrc2=size=320x240:rate=25,noise=alls=20:allf=t"

# run NAME "DEVICE ARGS" "VIEWER ARGS": sets DEV and VIEW (the two summaries).
run() {
  local name=$1 pd pv
  rm -f "$TMP"/dev.txt "$TMP"/view.txt "$TMP"/log.txt "$TMP"/out.h264
  touch "$TMP/dev.txt" "$TMP/view.txt"
  # shellcheck disable=SC2086
  ip netns exec "$KN_A" "$BIN/webrtc_peer" --out "$TMP/dev.txt" --in "$TMP/view.txt" --log "$TMP/log.txt" \
    --h264 "$TMP/in.h264" --auth "$AUTH" --secs 30 $2 > "$TMP/dev.json" 2> "$TMP/dev.err" &
  pd=$!; KN_PIDS+=("$pd")
  # shellcheck disable=SC2086
  ip netns exec "$KN_B" "$BIN/pionviewer" -out "$TMP/view.txt" -in "$TMP/dev.txt" -h264 "$TMP/out.h264" \
    -stun "stun:$KN_IP_B:3479" -turn "turn:$KN_IP_B:3480?transport=udp" -turn-user viewer-turn-user \
    -turn-cred "$TURN_CRED" $3 > "$TMP/view.json" 2> "$TMP/view.err" &
  pv=$!; KN_PIDS+=("$pv")
  wait "$pv"; wait "$pd"
  DEV=$(tail -n 1 "$TMP/dev.json"); VIEW=$(tail -n 1 "$TMP/view.json")
  echo "$name: device $DEV"
  echo "$name: viewer $VIEW"
}

# conn_log KEY=VALUE...: the connection log in log.txt holds these values
# (dotted paths), its top-level keys in the documented order, no secret.
conn_log() {
  python3 - "$TMP/log.txt" "$AUTH,$TURN_CRED,viewer-turn-user" "$TMP/dev.err" "$@" <<'PY'
import json, sys
path, secrets, liblog, checks = sys.argv[1], sys.argv[2].split(","), sys.argv[3], sys.argv[4:]
logs = [json.loads(l) for l in open(path) if '"type":"connection"' in l]
if len(logs) != 1:
    sys.exit("expected one connection log, got %d" % len(logs))
log = logs[0]
order = ["type", "connection_type", "session_id", "trace_id", "moto_id", "session_handle", "role", "local_id",
         "remote_id", "sub_dev_id", "sdk_version", "open", "handshake", "close"]
if list(log) != order:
    sys.exit("keys %s" % list(log))
for c in checks:
    key, want = c.split("=", 1)
    v = log
    for k in key.split("."):
        v = v[k]
    if str(v) != want:
        sys.exit("%s is %r, expected %s" % (key, v, want))
for k in ["write_bytes", "read_bytes", "send_bytes", "recv_bytes", "socket_send_bytes", "socket_recv_bytes",
          "first_send_time_ms", "first_write_time_ms", "first_read_time_ms", "first_read_try_time_ms",
          "first_data_time_ms"]:
    if log["close"]["channel_info"][k] != []:
        sys.exit("channel_info %s not empty" % k)
for f in (path, liblog):
    text = open(f, errors="replace").read()
    for secret in secrets:
        if secret in text:
            sys.exit("%s reached %s" % (secret, f))
PY
}

# report FIELD: the value of out.video.FIELD in the last report the device sent.
report() {
  python3 - "$TMP/dev.txt" "$1" <<'PY'
import json, sys
reps = [json.loads(l) for l in open(sys.argv[1]) if '"type":"report"' in l]
if not reps:
    print("none"); sys.exit()
info = reps[-1]["msg"]["info"]
assert reps[-1]["msg"]["type"] == "kavo_sdk_webrtc"
print(info["out"]["video"][sys.argv[2]] if sys.argv[2] != "recv_cnt" else info["in"]["audio"]["frame_recv_cnt"])
PY
}

# 1. clean link
echo "temp: $TMP"
run clean "" "-auth $AUTH -secs 7"
[[ $(json_field "$VIEW" connected) == true ]] || fail "clean: pion did not connect"
[[ $(json_field "$DEV" p_refused) == 3 ]] || fail "clean: P frames before the key frame were not refused"
[[ $(json_field "$DEV" frames) == $(json_field "$DEV" units) ]] || fail "clean: not every access unit was taken"
if same=$("$BIN/piongo" -mode samenals -a "$TMP/in.h264" -b "$TMP/out.h264"); then
  ok "clean: pion's NAL units identical to the clip ($same)"
else
  fail "clean: NAL units differ: $same"
fi
(( $(json_field "$VIEW" audio_packets) >= 100 )) && [[ $(json_field "$VIEW" audio_bad) == 0 ]] ||
  fail "clean: pion's PCMU: $(json_field "$VIEW" audio_packets) packets, $(json_field "$VIEW" audio_bad) bad"
(( $(json_field "$DEV" audio_recv) >= 100 )) && [[ $(json_field "$DEV" audio_bad) == 0 ]] ||
  fail "clean: device's PCMU: $(json_field "$DEV" audio_recv) packets, $(json_field "$DEV" audio_bad) bad"
[[ $(json_field "$DEV" trunc) == 100 ]] || fail "clean: a 100-byte receive buffer took $(json_field "$DEV" trunc) bytes"
(( $(report rtp_send_cnt) > 0 )) 2>/dev/null || fail "clean: no statistics report with video sent"
(( $(report recv_cnt) > 0 )) 2>/dev/null || fail "clean: the report counts no received audio"
if msg=$(conn_log connection_type=webrtc role=callee close.close_reason=5 local_id=dev1 remote_id=viewer 2>&1); then
  ok "clean: connection log"
else
  fail "clean: connection log: $msg"
fi

[[ -n ${CLEAN_ONLY:-} ]] && exit $status
# 2. 5 % loss each way
kn_loss 5
run loss "" "-auth $AUTH -secs 7"
kn_loss 0
[[ $(json_field "$VIEW" connected) == true ]] || fail "loss: pion did not connect"
nack=$(report rtp_nack_success_cnt); lost=$(report rtp_lost_cnt); rtt_total=$(report rtp_nack_rtt_total_ms)
echo "loss: nack success $nack, lost $lost, rtt total $rtt_total ms, rtt $(report rtp_nack_rtt_ms) ms"
(( nack > 0 && lost > 0 )) 2>/dev/null || fail "loss: no NACK served (success $nack, lost $lost)"
(( rtt_total > 0 )) 2>/dev/null || fail "loss: NACK round-trip not measured"

# 3. refusals
run auth "" "-auth wrong-auth -secs 5"
[[ $(json_field "$VIEW" close_reason) == 7 ]] || fail "auth: viewer saw close reason $(json_field "$VIEW" close_reason)"
msg=$(conn_log close.close_reason=7 2>&1) || fail "auth: connection log: $msg"

run fingerprint "" "-auth $AUTH -bad-fingerprint -secs 4"
[[ $(json_field "$VIEW" close_reason) == 9 ]] || fail "fingerprint: viewer saw close reason $(json_field "$VIEW" close_reason)"
msg=$(conn_log close.close_reason=9 2>&1) || fail "fingerprint: connection log: $msg"

# DTLS records (first byte 20..63) never reach pion.
ip netns exec "$KN_B" nft -f - <<NFT
table inet nodtls {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "${KN_TAG}vb" meta l4proto udp @th,64,8 20-63 drop
  }
}
NFT
run dtls-timeout "--dtls-jump" "-auth $AUTH -secs 8"
ip netns exec "$KN_B" nft delete table inet nodtls
[[ $(json_field "$VIEW" close_reason) == 2 ]] || fail "dtls-timeout: viewer saw close reason $(json_field "$VIEW" close_reason)"
msg=$(conn_log close.close_reason=2 2>&1) || fail "dtls-timeout: connection log: $msg"
(( status == 0 )) && ok "all WebRTC checks passed"
exit $status
