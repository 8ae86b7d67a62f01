#!/usr/bin/env bash
# KCP benchmark: our KCP against kcp-go between two network namespaces with
# 0, 5 and 20 % random loss (nft) and 50 ms delay each way (delaying relay).
# Figures, one JSON line each: goodput of a bulk transfer from us to kcp-go,
# and p50/p99 round-trip time of 64-byte messages echoed by kcp-go.
# Needs root and a build dir: BELLCAM_BINARY_DIR=build bench/kcp_netns.sh
set -uo pipefail
BUILD=${BELLCAM_BINARY_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
BIN=$BUILD/tests/p2p
source "$(cd "$(dirname "$0")/.." && pwd)/tests/p2p/kcp_netns_lib.sh"
BYTES=${KCP_BENCH_BYTES:-20000000}
PINGS=${KCP_BENCH_PINGS:-500}
kn_need_root
[[ -x $BIN/kcpgo_peer && -x $BIN/kcp_peer ]] || { echo "build kcp_peer and kcpgo_peer first" >&2; exit 1; }
TMP=$(mktemp -d)
trap 'kn_cleanup; rm -rf "$TMP"' EXIT
kn_setup

# start_go MODE: kcp-go in namespace B behind the relay; sets RELAY_PORT.
start_go() {
  rm -f "$TMP"/*.port
  ip netns exec "$KN_B" "$BIN/kcpgo_peer" -mode "$1" -addr "$KN_IP_B:0" -port-file "$TMP/g.port" \
    -bytes "$BYTES" -timeout 600 > "$TMP/g.json" &
  GO_PID=$!; KN_PIDS+=("$GO_PID")
  kn_wait_file "$TMP/g.port" || exit 1
  kn_relay "$TMP" "$(cat "$TMP/g.port")" || exit 1
}

stop_go() {
  kill "$GO_PID" "$RELAY_PID" 2>/dev/null
  wait "$GO_PID" "$RELAY_PID" 2>/dev/null
}

for loss in 0 5 20; do
  kn_loss "$loss"
  start_go recv
  out=$(ip netns exec "$KN_A" "$BIN/kcp_peer" peer --bind "$KN_IP_A:0" --peer "$KN_IP_B:$RELAY_PORT" \
        --send "$BYTES" --timeout 600 --linger 0)
  wait "$GO_PID" 2>/dev/null
  stop_go
  ms=$(json_field "$out" ms)
  intact=false
  [[ $(json_field "$(cat "$TMP/g.json")" received_sha256) == "$(json_field "$out" sent_sha256)" ]] && intact=true
  awk -v b="$BYTES" -v ms="$ms" -v l="$loss" -v ok="$intact" 'BEGIN {
    printf "{\"bench\":\"kcp\",\"figure\":\"goodput\",\"value\":%.2f,\"unit\":\"Mbit/s\",\"peer\":\"kcp-go\",\"loss_pct\":%d,\"delay_ms\":50,\"bytes\":%d,\"intact\":%s}\n", b * 8 / (ms / 1000.0) / 1e6, l, b, ok }'

  start_go echo
  out=$(ip netns exec "$KN_A" "$BIN/kcp_peer" ping --bind "$KN_IP_A:0" --peer "$KN_IP_B:$RELAY_PORT" \
        --count "$PINGS" --every 20 --timeout 120)
  stop_go
  for q in p50 p99; do
    printf '{"bench":"kcp","figure":"rtt_%s","value":%s,"unit":"ms","peer":"kcp-go","loss_pct":%d,"delay_ms":50,"messages":%s}\n' \
      "$q" "$(json_field "$out" "${q}_ms")" "$loss" "$(json_field "$out" pongs)"
  done
done
