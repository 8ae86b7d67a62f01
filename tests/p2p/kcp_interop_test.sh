#!/usr/bin/env bash
# Our KCP against kcp-go (Debian's package, plain segments, nodelay 0 /
# interval 10 / resend 20 / nc 1) over loopback, both directions. Judged by
# byte counts and SHA-256 of what each side sent and received.
set -uo pipefail
BIN=${BELLCAM_BINARY_DIR:?}/tests/p2p
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/kcp_netns_lib.sh"
BYTES=${KCP_INTEROP_BYTES:-8000000}
if [[ ! -x $BIN/kcpgo_peer ]]; then
  echo "FAIL: $BIN/kcpgo_peer missing: install golang-go and golang-github-xtaci-kcp-dev (scripts/setup) and rebuild"
  exit 1
fi
TMP=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$TMP"' EXIT
status=0

check() {  # check WHAT EXPECTED_SHA JSON KEY
  local got; got=$(json_field "$3" "$4")
  if [[ -z $2 || $2 != "$got" ]]; then echo "FAIL: $1: $4 $got != $2"; status=1; else echo "ok: $1 ($got)"; fi
}

# kcp-go receives from us.
"$BIN/kcpgo_peer" -mode recv -addr 127.0.0.1:0 -port-file "$TMP/g.port" -bytes "$BYTES" -timeout 120 > "$TMP/g.json" &
pg=$!; pids+=("$pg")
kn_wait_file "$TMP/g.port" || exit 1
ours=$("$BIN/kcp_peer" peer --bind 127.0.0.1:0 --peer "127.0.0.1:$(cat "$TMP/g.port")" --send "$BYTES" --timeout 120)
wait "$pg" || { echo "FAIL: kcp-go receiver failed"; status=1; }
check "ours -> kcp-go" "$(json_field "$ours" sent_sha256)" "$(cat "$TMP/g.json")" received_sha256
[[ $(json_field "$(cat "$TMP/g.json")" received) == "$BYTES" ]] || { echo "FAIL: kcp-go got a short stream"; status=1; }

# We receive from kcp-go.
"$BIN/kcp_peer" peer --bind 127.0.0.1:0 --port-file "$TMP/o.port" --expect "$BYTES" --conv 77 --timeout 120 > "$TMP/o.json" &
po=$!; pids+=("$po")
kn_wait_file "$TMP/o.port" || exit 1
theirs=$("$BIN/kcpgo_peer" -mode send -addr "127.0.0.1:$(cat "$TMP/o.port")" -conv 77 -bytes "$BYTES" -timeout 120) \
  || { echo "FAIL: kcp-go sender failed"; status=1; }
wait "$po" || { echo "FAIL: our receiver timed out"; status=1; }
check "kcp-go -> ours" "$(json_field "$theirs" sent_sha256)" "$(cat "$TMP/o.json")" received_sha256
[[ $(json_field "$(cat "$TMP/o.json")" received) == "$BYTES" ]] || { echo "FAIL: we got a short stream"; status=1; }
exit $status
