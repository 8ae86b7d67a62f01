#!/usr/bin/env bash
# The camera SDK's checks in the namespaces of the cloud tests: the driver
# (tools/drive/ipc_sdk) in the device namespace; mosquitto, the cloud
# stand-in (and the test phone, when given) in the cloud namespace, where
# the check script runs and judges.
set -uo pipefail
USAGE="usage: camera_netns_test.sh <check script> <ipc_sdk driver> [testphone]"
CHECK=${1:?$USAGE}
BIN=${2:?$USAGE}
PHONE=${3:-}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
source "$SRC/tests/kavo_iot_sdk/cloud_netns_lib.sh"
cn_need_root
for tool in mosquitto mosquitto_pub mosquitto_sub mosquitto_passwd python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/setup installs it)"; exit 1; }
done
python3 -c 'import cryptography' 2>/dev/null ||
  { echo "FAIL: python3-cryptography missing (scripts/setup installs it)"; exit 1; }
TMP=$(mktemp -d)
trap 'cn_cleanup; rm -rf "$TMP"' EXIT
cn_setup || { echo "FAIL: could not make the namespaces"; exit 1; }
cn_pki "$TMP" || { echo "FAIL: openssl could not make the test certificates"; exit 1; }
ip netns exec "$CN_CLOUD" env IPC_SDK="$BIN" CLOUDSIM="$SRC/tools/cloudsim/cloudsim.py" \
  TESTPHONE="$PHONE" DEV_NS="$CN_DEV" CLOUD_IP="$CN_IP_CLOUD" CA="$TMP/ca.pem" CERT="$TMP/server.pem" \
  KEY="$TMP/server.key" python3 "$HERE/$CHECK"
