#!/usr/bin/env bash
# The object-store operations with the device and the cloud stand-in in
# namespaces of their own: the API under the run's root CA, the object store
# on port 443 of the cloud namespace under a second CA that only the
# certificate request hands out, and the store's virtual-host names in the
# device namespace's hosts file. The notification cases start mosquitto in
# the cloud namespace themselves (CLOUDSIM_NETNS, CLOUDSIM_BIND).
set -uo pipefail
BIN=${1:?usage: store_netns_test.sh <kavo_ipc_store_tests binary>}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../kavo_iot_sdk/cloud_netns_lib.sh"
STORE_NAMES="bkt-s3.s3.store.test bkt-oss.oss.store.test acct.blob.store.test"
CN_NAMES="api.cloud.test $STORE_NAMES"
cn_need_root
for tool in mosquitto mosquitto_passwd mosquitto_sub mosquitto_pub python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (scripts/setup installs it)"; exit 1; }
done
TMP=$(mktemp -d)
trap 'cn_cleanup; rm -rf "$TMP"' EXIT
cn_setup || { echo "FAIL: could not make the namespaces"; exit 1; }
cn_pki "$TMP" || { echo "FAIL: openssl could not make the test certificates"; exit 1; }
cn_store_pki "$TMP" "$STORE_NAMES" || { echo "FAIL: openssl could not make the store certificates"; exit 1; }

ip netns exec "$CN_DEV" env CLOUDSIM_NETNS="$CN_CLOUD" CLOUDSIM_BIND="$CN_IP_CLOUD" \
  CLOUDSIM_HOST=api.cloud.test CLOUDSIM_CA="$TMP/ca.pem" CLOUDSIM_CERT="$TMP/server.pem" \
  CLOUDSIM_KEY="$TMP/server.key" STORE_CERT="$TMP/store.pem" STORE_KEY="$TMP/store.key" \
  STORE_CA_B64="$TMP/storeca.b64" API_CA_B64="$TMP/ca.b64" "$BIN" "${@:2}"
