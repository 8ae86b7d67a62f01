# Shared by the WebRTC viewer tests (pion, Chromium): the two namespaces of
# kcp_netns_lib.sh with cleanup on exit, the verdict helpers and the H.264
# clip the device pushes. KEEP_TMP=1 keeps the run's files.

# wr_begin: root check, namespaces, $TMP, status, fail and ok.
wr_begin() {
  command -v ffmpeg >/dev/null || { echo "FAIL: ffmpeg missing (scripts/setup)"; exit 1; }
  kn_need_root
  TMP=$(mktemp -d)
  trap 'kn_cleanup; [[ -n ${KEEP_TMP:-} ]] || rm -rf "$TMP"' EXIT
  kn_setup
  status=0
}
fail() { echo "FAIL: $*"; status=1; }
ok() { echo "ok: $*"; }

# wr_clip FILTER: four seconds of QVGA at 25 fps from the lavfi FILTER, one
# key frame a second, as Annex-B in $TMP/in.h264.
wr_clip() {
  ffmpeg -nostdin -loglevel error -f lavfi -i "$1" -t 4 -c:v libx264 -pix_fmt yuv420p -profile:v baseline -g 25 \
    -bf 0 -threads 2 -f h264 "$TMP/in.h264" || { echo "FAIL: ffmpeg could not encode"; exit 1; }
}
