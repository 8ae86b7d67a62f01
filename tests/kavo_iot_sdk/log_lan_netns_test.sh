#!/usr/bin/env bash
# The "lanLog" switch of the online log service with the device in a
# namespace of its own: its log lines, broadcast on the device's link, are
# received by a UDP listener in the peer namespace; after the switch
# expired nothing more arrives. Nothing is broadcast outside the pair.
set -uo pipefail
BIN=${1:?usage: log_lan_netns_test.sh <kavo_iot_log_tests binary>}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/cloud_netns_lib.sh"
cn_need_root
command -v python3 >/dev/null || { echo "FAIL: python3 missing (scripts/setup installs it)"; exit 1; }
TMP=$(mktemp -d)
RX_PID=""
trap '[[ -n $RX_PID ]] && kill "$RX_PID" 2>/dev/null; wait 2>/dev/null; cn_cleanup; rm -rf "$TMP"' EXIT
cn_setup || { echo "FAIL: could not make the namespaces"; exit 1; }
# The limited broadcast leaves by the pair's link.
ip -n "$CN_DEV" route add default dev eth0 || { echo "FAIL: no route in $CN_DEV"; exit 1; }
PORT=$(( 20000 + $$ % 20000 ))
ip netns exec "$CN_CLOUD" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
open(sys.argv[2] + ".ready", "w").close()
while True:
    data, _ = s.recvfrom(65536)
    with open(sys.argv[2], "ab") as f:
        f.write(data.hex().encode() + b"\n")
' "$PORT" "$TMP/rx" &
RX_PID=$!
for _ in $(seq 100); do [[ -e $TMP/rx.ready ]] && break; sleep 0.05; done
[[ -e $TMP/rx.ready ]] || { echo "FAIL: the UDP listener did not start"; exit 1; }
ip netns exec "$CN_DEV" env LOG_LAN_PORT="$PORT" LOG_LAN_RX="$TMP/rx" \
  "$BIN" --gtest_also_run_disabled_tests --gtest_filter='LogServ.DISABLED_LanLog*' \
  | tee "$TMP/out.txt"
rc=${PIPESTATUS[0]}
# A filter that matched nothing would pass silently.
grep -q '^\[  PASSED  \] 1 test' "$TMP/out.txt" || { echo "FAIL: the lanLog case did not pass"; exit 1; }
exit "$rc"
