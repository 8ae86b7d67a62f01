#!/usr/bin/env bash
# Our ICE agent (device, namespace A) against pion's ICE agent (phone,
# namespace B) across the router of ice_netns_lib.sh, coturn as STUN server:
# each side controlling in turn on host candidates, then the device behind
# an nft masquerade. Judged by both sides' reports: connected, greetings
# received both ways, and the addresses of the selected pair.
set -uo pipefail
BIN=${BELLCAM_BINARY_DIR:?}/tests/p2p
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/kcp_netns_lib.sh"
source "$HERE/ice_netns_lib.sh"
[[ -x $BIN/pionice ]] || { echo "FAIL: $BIN/pionice missing (needs golang and golang-github-pion-ice.v2-dev, scripts/setup)"; exit 1; }
ice_begin

status=0
fail() { echo "FAIL: $*"; status=1; }
check() {
  local name=$1
  [[ $(json_field "$OUT_A" state) == connected ]] || fail "$name: our agent did not connect"
  [[ $(json_field "$OUT_B" state) == connected ]] || fail "$name: pion did not connect"
  [[ $(json_field "$OUT_A" rx) == "hello from pion" ]] || fail "$name: our agent got '$(json_field "$OUT_A" rx)'"
  [[ $(json_field "$OUT_B" rx) == "hello from a" ]] || fail "$name: pion got '$(json_field "$OUT_B" rx)'"
  [[ $(json_field "$OUT_A" remote) == "$(json_field "$OUT_B" local)" ]] ||
    fail "$name: our remote $(json_field "$OUT_A" remote) is not pion's local $(json_field "$OUT_B" local)"
}

ice_rules ""
ice_pair_pion "we control" 2 "$ICE_STUN"
check "we control"
[[ $(json_field "$OUT_A" local) == "$A_IP":* ]] || fail "we control: local $(json_field "$OUT_A" local) is not a host address"

ice_pair_pion "pion controls" 1 "$ICE_STUN" -controlling
check "pion controls"

ice_rules "$ICE_MASQ"
ice_pair_pion "masquerade" 2 "$ICE_STUN" -stun "stun:$S_IP:3478"
check "masquerade"
[[ $(json_field "$OUT_B" remote) == "$R_A_OUT":* ]] || fail "masquerade: pion's remote $(json_field "$OUT_B" remote) is not our mapped address"
exit $status
