#!/usr/bin/env bash
# Live view and talk-back figures with phones watching the door station
# (bench/live_media.py), in the namespaces of the live check. The soak's
# length: LIVE_BENCH_SOAK_S (600 s).
# Needs root and a build dir: BELLCAM_BINARY_DIR=build bench/live_media.sh
set -uo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BELLCAM_BINARY_DIR:-$SRC/build}
[[ -x $BUILD/bin/ipc_sdk && -x $BUILD/bin/testphone ]] || { echo "build ipc_sdk and testphone first" >&2; exit 1; }
exec "$SRC/tests/kavo_ipc_sdk/camera_netns_test.sh" ../../bench/live_media.py "$BUILD/bin/ipc_sdk" \
  "$BUILD/bin/testphone"
