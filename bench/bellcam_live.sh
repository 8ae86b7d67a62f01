#!/usr/bin/env bash
# Figures of bellcam itself with test phones watching (bench/bellcam_live.py):
# start to the first picture, glass-to-glass latency, CPU and memory per
# phone, in the namespaces of the program's live check.
# Needs root and a build dir: BELLCAM_BINARY_DIR=build bench/bellcam_live.sh
set -uo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BELLCAM_BINARY_DIR:-$SRC/build}
BUILD=$(cd "$BUILD" && pwd)
[[ -x $BUILD/app/bellcam && -x $BUILD/bin/testphone ]] ||
  { echo "build bellcam and testphone first" >&2; exit 1; }
export BELLCAM=$BUILD/app/bellcam BELLCAM_SOURCE_DIR=$SRC
exec "$SRC/tests/kavo_ipc_sdk/camera_netns_test.sh" --no-driver ../../bench/bellcam_live.py \
  "$BUILD/bin/testphone"
