#!/usr/bin/env bash
# The LAN protocol cases with the device in one namespace and the Python
# LAN client in another, joined by a veth pair: the device's fixed ports
# (6667, 6668, 6669) and its broadcasts stay inside this run's namespaces.
set -uo pipefail
BIN=${1:?usage: lan_netns_test.sh <kavo_iot_lan_live binary> [gtest arguments]}
shift
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/cloud_netns_lib.sh"
cn_need_root
command -v python3 >/dev/null || { echo "FAIL: python3 missing (scripts/setup installs it)"; exit 1; }
python3 -c 'import cryptography' 2>/dev/null ||
  { echo "FAIL: python3-cryptography missing (scripts/setup installs it)"; exit 1; }
trap 'cn_cleanup' EXIT
cn_setup || { echo "FAIL: could not make the namespaces"; exit 1; }
ip netns exec "$CN_DEV" env LAN_PEER_NETNS="$CN_CLOUD" LAN_DEV_IP="$CN_IP_DEV" \
  BELLCAM_SOURCE_DIR="$HERE/../.." "$BIN" "$@"
