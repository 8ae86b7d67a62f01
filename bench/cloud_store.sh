#!/usr/bin/env bash
# Object-store figures (bench/cloud_store.cpp) with the device and the
# cloud stand-in in namespaces of their own, as in the object-store check:
# the store on port 443 of the cloud namespace under its own CA, its
# virtual-host names in the device namespace's hosts file.
# Needs root and a build dir: BELLCAM_BINARY_DIR=build bench/cloud_store.sh
set -uo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BELLCAM_BINARY_DIR:-$SRC/build}
BIN=$BUILD/bench/bench_cloud_store
[[ -x $BIN ]] || { echo "build bench_cloud_store first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl missing" >&2; exit 1; }
exec "$SRC/tests/kavo_ipc_sdk/store_netns_test.sh" "$BIN"
