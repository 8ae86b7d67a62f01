#!/usr/bin/env bash
# Two instances of the RTC library across network namespaces: the device (A,
# listen) and the viewer (B, connect), coturn and the relay stand-in in S.
# Each side's signalling goes through a file per side (the test pipe). Cases:
#   ICE only, 5 % loss  -> STREAM over ICE, 50 MB on channel 1 each way
#                          intact, refusals of bad channel numbers, viewer
#                          closes with 7: device sees close_reason 4 and
#                          close_reason_local 7, the viewer's handle is gone
#   UDP relay only      -> STREAM; with the pipe cut at STREAM the close
#                          still reaches the device over the signalling channel
#   TCP relay only      -> the same over the TCP relay
set -uo pipefail
BIN=${BELLCAM_BINARY_DIR:?}/tests/p2p
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
source "$HERE/kcp_netns_lib.sh"
source "$HERE/ice_netns_lib.sh"
command -v python3 >/dev/null || { echo "FAIL: python3 missing (scripts/setup installs it)"; exit 1; }
python3 -c 'import cryptography' 2>/dev/null ||
  { echo "FAIL: python3-cryptography missing (scripts/setup installs it)"; exit 1; }
ice_begin

status=0
fail() { echo "FAIL: $*"; status=1; }

CRED="relay-secret-0123456789"
ice_start_relay "$ICE_S" "$S_IP" "$CRED" "$ICE_DIR" || exit 1
ICE_PIDS+=("$RELAY_PID")

relay() { # relay SCHEME PORT SESSION
  echo "{\"urls\":[\"$1:$S_IP:$2\"],\"domain\":\"relay.test\",\"sessionId\":\"$3\",\"username\":\"door-user\",\"credential\":\"$CRED\"}"
}
session() {
  local key; key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  echo "\"session\":{\"uid\":\"u1\",\"devId\":\"dev1\",\"sessionId\":\"$1\",\"iceUfrag\":\"vw$RANDOM\",\"icePassword\":\"viewerpassword$RANDOM$RANDOM\",\"aesKey\":\"$key\"}"
}

# rtc_pair NAME TOKEN DEVICE_FLAGS VIEWER_FLAGS: sets OUT_A (device), OUT_B (viewer).
rtc_pair() {
  local pa pb
  ice_pipe
  # shellcheck disable=SC2086
  ip netns exec "$ICE_A" "$BIN/rtc_peer" --role device --id door-1 --out "$ICE_DIR/a.txt" --in "$ICE_DIR/b.txt" \
    $3 > "$ICE_DIR/a.json" 2> "$ICE_DIR/a-$1.log" &
  pa=$!; ICE_PIDS+=("$pa")
  # shellcheck disable=SC2086
  ip netns exec "$ICE_B" "$BIN/rtc_peer" --role viewer --id phone-1 --remote door-1 --token "$2" \
    --out "$ICE_DIR/b.txt" --in "$ICE_DIR/a.txt" $4 > "$ICE_DIR/b.json" 2> "$ICE_DIR/b-$1.log" &
  pb=$!; ICE_PIDS+=("$pb")
  wait "$pa"; wait "$pb"
  OUT_A=$(cat "$ICE_DIR/a.json"); OUT_B=$(cat "$ICE_DIR/b.json")
  echo "$1: $OUT_A"; echo "$1: $OUT_B"
}
expect() { # expect CASE a|b FIELD VALUE
  local got
  if [[ $2 == a ]]; then got=$(json_field "$OUT_A" "$3"); else got=$(json_field "$OUT_B" "$3"); fi
  [[ $got == "$4" ]] || fail "$1: $2.$3 is '$got', expected '$4'"
}
streamed() { # streamed CASE TRANSPORT: both sides reached STREAM, the device over TRANSPORT
  local h
  for side in a b; do
    h=$(json_field "$( [[ $side == a ]] && echo "$OUT_A" || echo "$OUT_B")" handle)
    [[ $h =~ ^[0-9]+$ && $h -gt 0 ]] || fail "$1: $side handle '$h'"
  done
  grep -q "on $2 status: 1" "$ICE_DIR/a-$1.log" || fail "$1: the device never connected over $2"
  for other in ice udp tcp; do
    [[ $other == "$2" ]] && continue
    ! grep -q "on $other status: 1" "$ICE_DIR/a-$1.log" || fail "$1: the device connected over $other too"
  done
  grep -q "state change: DTLS_SRTP_KEY_NEGO -> STREAM" "$ICE_DIR/a-$1.log" || fail "$1: device never in STREAM"
}

want() { [[ -z ${RTC_NETNS_CASES:-} || " $RTC_NETNS_CASES " == *" $1 "* ]]; }

# ICE only, 5 % of the datagrams between device and viewer lost.
if want ice; then
  ice_rules "table ip filter {
    chain c_fwd { type filter hook forward priority 0; policy accept;
      ip saddr $A_IP ip daddr $B_IP numgen random mod 100 < 5 drop;
      ip saddr $B_IP ip daddr $A_IP numgen random mod 100 < 5 drop; }
  }"
  MB50=${RTC_NETNS_BYTES:-$((50 * 1024 * 1024))}
  rtc_pair ice "{$(session sess-ice-1),\"ices\":$ICE_STUN}" "--bytes $MB50" "--bytes $MB50 --close-reason 7"
  streamed ice ice
  for side in a b; do
    expect ice "$side" rx_bytes "$MB50"; expect ice "$side" rx_ok true; expect ice "$side" tx "$MB50"
    expect ice "$side" inv "-5/-5/-5"
  done
  expect ice b closed_gone true; expect ice b after_close "-11/-11/-11"
  expect ice a remote_closed true; expect ice a disc_reason 4; expect ice a disc_local 7
fi

# Relays only; the pipe is cut once the session streams, so the close can
# only reach the device inside the session's signalling channel.
ice_rules ""
# relay_case NAME SCHEME PORT: that relay alone carries the session.
relay_case() {
  local token="{$(session "sess-$1-1"),\"$1Relay\":$(relay "$2" "$3" "rs-$1-1")}"
  rtc_pair "$1" "$token" "--bytes 1000000 --cut-pipe" "--bytes 1000000 --close-reason 7 --cut-pipe"
  streamed "$1" "$1"
  for side in a b; do expect "$1" "$side" rx_ok true; expect "$1" "$side" rx_bytes 1000000; done
  expect "$1" a remote_closed true
  grep -q "process signaling disconnect" "$ICE_DIR/a-$1.log" || fail "$1: the close did not come over the relay"
}
want udp && relay_case udp udp4 "$UDP_PORT"
want tcp && relay_case tcp tcp4 "$TCP_PORT"

if [[ $status -eq 0 ]]; then
  echo "PASS"
else
  mkdir -p "$BELLCAM_BINARY_DIR/Testing/rtc_netns" && cp "$ICE_DIR"/*.log "$BELLCAM_BINARY_DIR/Testing/rtc_netns/"
  echo "logs in $BELLCAM_BINARY_DIR/Testing/rtc_netns"
fi
exit $status
