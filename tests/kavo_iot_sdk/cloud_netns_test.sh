#!/usr/bin/env bash
# The cloud tests with the device and the cloud in namespaces of their own:
# the device reaches "api.cloud.test" by the name in its namespace's hosts
# file, over TLS checked against the run's own root. The test binary runs in
# the device namespace; the cloud stand-in and, for the device's MQTT cases,
# mosquitto are started by the binary in the cloud namespace (CLOUDSIM_NETNS,
# on CLOUDSIM_BIND), each on a port of its own, and stopped by their pids.
# Arguments after the binary go to it (default: the API cases).
set -uo pipefail
BIN=${1:?usage: cloud_netns_test.sh <test binary> [gtest arguments]}
shift
ARGS=("$@")
[[ ${#ARGS[@]} -gt 0 ]] || ARGS=(--gtest_filter='CloudApi.*')
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/cloud_netns_lib.sh"
cn_need_root
TMP=$(mktemp -d)
trap 'cn_cleanup; rm -rf "$TMP"' EXIT
cn_setup || { echo "FAIL: could not make the namespaces"; exit 1; }
cn_pki "$TMP" || { echo "FAIL: openssl could not make the test certificates"; exit 1; }
ip netns exec "$CN_DEV" env CLOUDSIM_NETNS="$CN_CLOUD" CLOUDSIM_BIND="$CN_IP_CLOUD" \
  CLOUDSIM_HOST=api.cloud.test CLOUDSIM_CA="$TMP/ca.pem" CLOUDSIM_CERT="$TMP/server.pem" \
  CLOUDSIM_KEY="$TMP/server.key" "$BIN" "${ARGS[@]}"
