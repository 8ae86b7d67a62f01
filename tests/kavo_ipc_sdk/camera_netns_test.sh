#!/usr/bin/env bash
# The camera SDK's checks in the namespaces of the cloud tests: the driver
# (tools/drive/ipc_sdk) in the device namespace; mosquitto, the cloud
# stand-in in the cloud namespace, where the check script runs and judges.
# With --no-driver the check drives the door-station program itself from
# outside (tests/app/cloud/bellcam_netns.py) and no driver is given.
# With a test phone: the phone in a namespace of its own routed through the
# cloud one, where coturn (STUN/TURN) and the relay stand-in run too, each
# stopped by its pid. With STORE_NAMES (the object store's virtual-host
# names) in the environment, the store's names go into the hosts files and
# its certificate under a CA of its own is made for the check (STORE_CERT,
# STORE_KEY, STORE_CA_B64).
set -uo pipefail
USAGE="usage: camera_netns_test.sh <check script> <ipc_sdk driver> [testphone]
       camera_netns_test.sh --no-driver <check script> [testphone]"
NO_DRIVER=0
if [[ ${1:-} == --no-driver ]]; then
  NO_DRIVER=1
  shift
fi
CHECK=${1:?$USAGE}
BIN=""
((NO_DRIVER)) || { BIN=${2:?$USAGE}; shift; }
PHONE=${2:-}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
source "$SRC/tests/kavo_iot_sdk/cloud_netns_lib.sh"
STORE_NAMES=${STORE_NAMES:-}
CN_NAMES+=${STORE_NAMES:+ $STORE_NAMES}
cn_need_root
for tool in mosquitto mosquitto_pub mosquitto_sub mosquitto_passwd python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/setup installs it)"; exit 1; }
done
python3 -c 'import cryptography' 2>/dev/null ||
  { echo "FAIL: python3-cryptography missing (scripts/setup installs it)"; exit 1; }
TMP=$(mktemp -d)
PEER_PIDS=()
stop_peers() {
  local pid
  for pid in "${PEER_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PEER_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  return 0
}
trap 'stop_peers; cn_cleanup; rm -rf "$TMP"' EXIT
cn_setup || { echo "FAIL: could not make the namespaces"; exit 1; }
cn_pki "$TMP" || { echo "FAIL: openssl could not make the test certificates"; exit 1; }
STORE_ENV=()
if [[ -n $STORE_NAMES ]]; then
  cn_store_pki "$TMP" "$STORE_NAMES" || { echo "FAIL: openssl could not make the store certificates"; exit 1; }
  STORE_ENV=(STORE_CERT="$TMP/store.pem" STORE_KEY="$TMP/store.key" STORE_CA_B64="$TMP/storeca.b64")
fi
PHONE_ENV=()
if [[ -n $PHONE ]]; then
  command -v turnserver >/dev/null || { echo "FAIL: turnserver missing (scripts/setup installs coturn)"; exit 1; }
  command -v nft >/dev/null || { echo "FAIL: nft missing (scripts/setup installs nftables)"; exit 1; }
  cn_add_phone || { echo "FAIL: could not make the phone's namespace"; exit 1; }
  source "$SRC/tests/p2p/ice_netns_lib.sh"
  rmdir "$ICE_DIR"
  ICE_DIR="$TMP" ICE_S="$CN_CLOUD" S_IP="$CN_IP_CLOUD"
  ice_start_coturn || exit 1
  PEER_PIDS+=("$TURN_PID")
  RELAY_CRED="relay-secret-$RANDOM$RANDOM"
  ice_start_relay "$CN_CLOUD" "$CN_IP_CLOUD" "$RELAY_CRED" "$TMP" || exit 1
  PEER_PIDS+=("$RELAY_PID")
  PHONE_ENV=(PHONE_NS="$CN_PHONE" PHONE_IP="$CN_IP_PHONE" TURN_PORT=3478
             TURN_USER=door TURN_PASSWORD=opensesame RELAY_TCP_PORT="$TCP_PORT"
             RELAY_CREDENTIAL="$RELAY_CRED" RELAY_EVENTS="$TMP/relay.events")
fi
DRIVER_ENV=()
[[ -z $BIN ]] || DRIVER_ENV=(IPC_SDK="$BIN")
ip netns exec "$CN_CLOUD" env -u IPC_SDK "${DRIVER_ENV[@]}" CLOUDSIM="$SRC/tools/cloudsim/cloudsim.py" \
  TESTPHONE="$PHONE" DEV_NS="$CN_DEV" DEV_IP="$CN_IP_DEV" CLOUD_IP="$CN_IP_CLOUD" CA="$TMP/ca.pem" CERT="$TMP/server.pem" \
  KEY="$TMP/server.key" "${PHONE_ENV[@]}" "${STORE_ENV[@]}" python3 "$HERE/$CHECK"
