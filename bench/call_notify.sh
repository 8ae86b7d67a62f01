#!/usr/bin/env bash
# Call key to phone figures (bench/call_notify.py): bellcam on the cloud
# test topology with the notification store, as in the call check.
# Needs root and a build dir: BELLCAM_BINARY_DIR=build bench/call_notify.sh
set -uo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${BELLCAM_BINARY_DIR:-$SRC/build}" && pwd)
[[ -x $BUILD/app/bellcam ]] || { echo "build bellcam first" >&2; exit 1; }
export BELLCAM=$BUILD/app/bellcam BELLCAM_SOURCE_DIR=$SRC
export STORE_NAMES="bkt-s3.s3.store.test bkt-oss.oss.store.test acct.blob.store.test"
exec "$SRC/tests/kavo_ipc_sdk/camera_netns_test.sh" --no-driver ../../bench/call_notify.py
