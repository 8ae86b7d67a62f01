#!/usr/bin/env bash
# Phones' session set-up time per route and command round trip at the door
# station (bench/transfer_setup.py), in the namespaces of the phones' check.
# Needs root and a build dir: BELLCAM_BINARY_DIR=build bench/transfer_setup.sh
set -uo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BELLCAM_BINARY_DIR:-$SRC/build}
[[ -x $BUILD/bin/ipc_sdk && -x $BUILD/bin/testphone ]] || { echo "build ipc_sdk and testphone first" >&2; exit 1; }
exec "$SRC/tests/kavo_ipc_sdk/camera_netns_test.sh" ../../bench/transfer_setup.py "$BUILD/bin/ipc_sdk" \
  "$BUILD/bin/testphone"
