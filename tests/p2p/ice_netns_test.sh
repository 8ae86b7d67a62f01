#!/usr/bin/env bash
# Two instances of our ICE agent across real network namespaces: the device
# (A) and the phone (B) each behind their own link to a router namespace
# (R), coturn as STUN and TURN server in a fourth namespace (S). Candidate
# lines go through a file per side (the test pipe). Each case sets the
# router's nft rules, runs both drivers and judges their JSON reports:
#   host/host              -> CONNECTED over host candidates, data both ways,
#                             gathering reports host, srflx, end
#   A behind masquerade    -> the pair uses A's server-reflexive address
#   A<->B blocked          -> a relayed pair through coturn
#   both controlling       -> role conflict resolved, both connected
#   B goes silent          -> A fails once its keep-alive times out (21.7 s)
set -uo pipefail
BIN=${BELLCAM_BINARY_DIR:?}/tests/p2p
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/kcp_netns_lib.sh"
source "$HERE/ice_netns_lib.sh"
ice_begin


status=0
fail() { echo "FAIL: $*"; status=1; }

# expect CASE SIDE FIELD VALUE
expect() {
  local got
  if [[ $2 == a ]]; then got=$(json_field "$OUT_A" "$3"); else got=$(json_field "$OUT_B" "$3"); fi
  [[ $got == "$4" ]] || fail "$1: $2.$3 is '$got', expected '$4'"
}

# direct CASE: neither side is relayed and each one's remote is the other's
# local address. (A pair whose remote was first learnt from the peer's check
# counts as direct only once the peer's candidates are complete, so the
# reported kind may be 0 when the check won the race with the lines.)
direct() {
  local k
  for k in "$(json_field "$OUT_A" path_kind)" "$(json_field "$OUT_B" path_kind)"; do
    [[ $k == 1 || $k == 0 ]] || fail "$1: path kind $k on a direct path"
  done
  [[ $(json_field "$OUT_A" remote) == "$(json_field "$OUT_B" local)" ]] ||
    fail "$1: A's remote $(json_field "$OUT_A" remote) is not B's local $(json_field "$OUT_B" local)"
  [[ $(json_field "$OUT_B" remote) == "$(json_field "$OUT_A" local)" ]] ||
    fail "$1: B's remote $(json_field "$OUT_B" remote) is not A's local $(json_field "$OUT_A" local)"
}

ice_rules ""
ice_pair "host/host" 2 1 "$ICE_STUN" "$ICE_STUN"
expect "host/host" a state connected; expect "host/host" b state connected
direct "host/host"
[[ $(json_field "$OUT_A" local) == "$A_IP":* && $(json_field "$OUT_B" local) == "$B_IP":* ]] ||
  fail "host/host: not the host addresses"
expect "host/host" a rx "hello from b"; expect "host/host" b rx "hello from a"
expect "host/host" a gathered "host/srflx/end"
expect "host/host" b gathered "host/srflx/end"

# Entries the agent cannot use are skipped: a TURN URL without credential,
# TURN over TCP, a STUN host name on this IPv4-only device, an unknown
# scheme. Two NAT servers start the IPv4 detector and, without IPv6, report
# (10, -4) at once.
ODD="[{\"urls\":\"turn:$S_IP:3478\",\"username\":\"door\"},
 {\"urls\":\"turn:$S_IP:3478?transport=tcp\",\"username\":\"door\",\"credential\":\"opensesame\"},
 {\"urls\":\"stun:stun.invalid:3478\"},{\"urls\":\"turns:$S_IP:5349\"},{\"urls\":7},\"junk\",
 {\"urls\":\"nat:$S_IP:3478\"},{\"urls\":\"nat:$S_IP:3479\"},{\"urls\":\"stun:$S_IP:3478\"}]"
ice_pair "odd server list" 2 1 "$ODD" "$ICE_STUN"
expect "odd server list" a state connected
expect "odd server list" a gathered "host/srflx/end"
[[ $(json_field "$OUT_A" nat) == 10:-4* ]] || fail "odd server list: NAT reports '$(json_field "$OUT_A" nat)', expected 10:-4 first"

ice_rules "$ICE_MASQ"
ice_pair "masquerade" 2 1 "$ICE_STUN" "$ICE_STUN"
expect "masquerade" a state connected; expect "masquerade" b state connected
direct "masquerade"
[[ $(json_field "$OUT_B" remote) == "$R_A_OUT":* ]] || fail "masquerade: B's remote is $(json_field "$OUT_B" remote), not A's mapped address on $R_A_OUT"
[[ $(json_field "$OUT_A" local) == "$R_A_OUT":* ]] || fail "masquerade: A's local is $(json_field "$OUT_A" local), not its server-reflexive address"
expect "masquerade" a rx "hello from b"; expect "masquerade" b rx "hello from a"

ice_rules "$ICE_BLOCK"
ice_pair "blocked" 2 1 "$ICE_STUN_TURN" "$ICE_STUN_TURN"
expect "blocked" a state connected; expect "blocked" b state connected
expect "blocked" a path_kind 2; expect "blocked" b path_kind 2
expect "blocked" a rx "hello from b"; expect "blocked" b rx "hello from a"
[[ $(json_field "$OUT_A" gathered) =~ ^host/(srflx/relay|relay/srflx)/end$ ]] ||
  fail "blocked: gathered $(json_field "$OUT_A" gathered)"
first_relayed=$(json_field "$OUT_A" first_relayed_ms); connect=$(json_field "$OUT_A" connect_ms)
(( connect >= first_relayed + 200 - 50 )) || fail "blocked: connected at $connect ms, relayed pair valid at $first_relayed ms: nominated before the 200 ms wait"

ice_rules ""
ice_pair "both controlling" 2 2 "$ICE_STUN" "$ICE_STUN"
expect "both controlling" a state connected; expect "both controlling" b state connected
expect "both controlling" a rx "hello from b"; expect "both controlling" b rx "hello from a"
grep -q "role conflict, try again" "$ICE_DIR/a.log" "$ICE_DIR/b.log" || fail "both controlling: no role conflict seen"

# B stays 2 s after connecting, then exits: A's keep-alives go unanswered.
ice_pair "silent peer" 2 1 "$ICE_STUN" "$ICE_STUN" "--hold-ms 2000" "--wait-failed 1 --limit-ms 60000"
expect "silent peer" a state failed
gone=$(( $(json_field "$OUT_B" connect_ms) + 2000 ))
failed=$(json_field "$OUT_A" failed_ms)
# The first unanswered keep-alive leaves up to 5 s after B is gone, then the
# transaction times out after 21.7 s.
(( failed - gone >= 21700 - 500 && failed - gone <= 21700 + 5000 + 1500 )) ||
  fail "silent peer: A failed $(( failed - gone )) ms after B went silent"
exit $status
