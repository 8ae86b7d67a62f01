#!/usr/bin/env bash
# Our KCP against our KCP over UDP between two network namespaces: 50 MB each
# way at the same time, with 0, 5 and 20 % random loss (nft) and 50 ms delay
# each way through the delaying relay. Judged by byte counts and SHA-256.
set -uo pipefail
BIN=${BELLCAM_BINARY_DIR:?}/tests/p2p
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/kcp_netns_lib.sh"
BYTES=${KCP_NETNS_BYTES:-52428800}
kn_need_root
TMP=$(mktemp -d)
trap 'kn_cleanup; rm -rf "$TMP"' EXIT
kn_setup

status=0
for loss in 0 5 20; do
  kn_loss "$loss"
  rm -f "$TMP"/*.port
  ip netns exec "$KN_B" "$BIN/kcp_peer" peer --bind "$KN_IP_B:0" --port-file "$TMP/b.port" \
    --send "$BYTES" --expect "$BYTES" --seed 2 --timeout 500 > "$TMP/b.json" &
  pb=$!; KN_PIDS+=("$pb")
  kn_wait_file "$TMP/b.port" || exit 1
  kn_relay "$TMP" "$(cat "$TMP/b.port")" || exit 1
  ip netns exec "$KN_A" "$BIN/kcp_peer" peer --bind "$KN_IP_A:0" --peer "$KN_IP_B:$RELAY_PORT" \
    --send "$BYTES" --expect "$BYTES" --seed 1 --timeout 500 > "$TMP/a.json"
  wait "$pb"
  kill "$RELAY_PID" 2>/dev/null; wait "$RELAY_PID" 2>/dev/null
  a=$(cat "$TMP/a.json"); b=$(cat "$TMP/b.json")
  echo "loss $loss%: A $a"
  echo "loss $loss%: B $b"
  for pair in "a sent_sha256 b received_sha256" "b sent_sha256 a received_sha256"; do
    set -- $pair
    x=$(json_field "$(cat "$TMP/$1.json")" "$2"); y=$(json_field "$(cat "$TMP/$3.json")" "$4")
    if [[ -z $x || $x != "$y" ]]; then echo "FAIL: loss $loss%: $1.$2 $x != $3.$4 $y"; status=1; fi
  done
  for side in a b; do
    j=$(cat "$TMP/$side.json")
    if [[ $(json_field "$j" timed_out) != false ]]; then
      echo "FAIL: loss $loss%: $side ran into its time-out instead of ending with the transfer"; status=1
    fi
    if [[ $(json_field "$j" received) != "$BYTES" || $(json_field "$j" sent) != "$BYTES" ]]; then
      echo "FAIL: loss $loss%: $side moved $(json_field "$j" sent)/$(json_field "$j" received) of $BYTES"; status=1
    fi
  done
  if [[ $loss -gt 0 && $(json_field "$a" retransmits) -eq 0 ]]; then
    echo "FAIL: loss $loss% caused no retransmission: the impairment did not apply"; status=1
  fi
done
exit $status
