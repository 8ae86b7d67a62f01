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
kn_need_root
command -v turnserver >/dev/null || { echo "FAIL: turnserver missing (scripts/setup installs coturn)"; exit 1; }
trap ice_cleanup EXIT
ice_setup || exit 1
ice_start_coturn || exit 1

STUN="[{\"urls\":\"stun:$S_IP:3478\"}]"
STUN_TURN="[{\"urls\":\"stun:$S_IP:3478\"},{\"urls\":\"turn:$S_IP:3478\",\"username\":\"door\",\"credential\":\"opensesame\"}]"
MASQ="table ip nat {
  chain c_post { type nat hook postrouting priority 100; policy accept; ip saddr $A_NET.0/24 oifname != \"${ICE_TAG}ra\" masquerade; }
}
table ip filter {
  chain c_fwd { type filter hook forward priority 0; policy accept; ip daddr $A_NET.0/24 ct state new drop; }
}"
BLOCK="table ip filter {
  chain c_fwd { type filter hook forward priority 0; policy accept;
    ip saddr $A_IP ip daddr $B_IP drop; ip saddr $B_IP ip daddr $A_IP drop; }
}"

status=0
fail() { echo "FAIL: $*"; status=1; }

# expect CASE SIDE FIELD VALUE
expect() {
  local got
  if [[ $2 == a ]]; then got=$(json_field "$OUT_A" "$3"); else got=$(json_field "$OUT_B" "$3"); fi
  [[ $got == "$4" ]] || fail "$1: $2.$3 is '$got', expected '$4'"
}

ice_rules ""
ice_pair "host/host" 2 1 "$STUN" "$STUN"
expect "host/host" a state connected; expect "host/host" b state connected
expect "host/host" a path_kind 1; expect "host/host" b path_kind 1
expect "host/host" a remote "$B_IP:$(json_field "$OUT_B" local | sed 's/.*://')"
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
ice_pair "odd server list" 2 1 "$ODD" "$STUN"
expect "odd server list" a state connected
expect "odd server list" a gathered "host/srflx/end"
[[ $(json_field "$OUT_A" nat) == 10:-4* ]] || fail "odd server list: NAT reports '$(json_field "$OUT_A" nat)', expected 10:-4 first"

ice_rules "$MASQ"
ice_pair "masquerade" 2 1 "$STUN" "$STUN"
expect "masquerade" a state connected; expect "masquerade" b state connected
expect "masquerade" b path_kind 1
[[ $(json_field "$OUT_B" remote) == "$R_A_OUT":* ]] || fail "masquerade: B's remote is $(json_field "$OUT_B" remote), not A's mapped address on $R_A_OUT"
[[ $(json_field "$OUT_A" local) == "$R_A_OUT":* ]] || fail "masquerade: A's local is $(json_field "$OUT_A" local), not its server-reflexive address"
expect "masquerade" a rx "hello from b"; expect "masquerade" b rx "hello from a"

ice_rules "$BLOCK"
ice_pair "blocked" 2 1 "$STUN_TURN" "$STUN_TURN"
expect "blocked" a state connected; expect "blocked" b state connected
expect "blocked" a path_kind 2; expect "blocked" b path_kind 2
expect "blocked" a rx "hello from b"; expect "blocked" b rx "hello from a"
[[ $(json_field "$OUT_A" gathered) =~ ^host/(srflx/relay|relay/srflx)/end$ ]] ||
  fail "blocked: gathered $(json_field "$OUT_A" gathered)"
first_relayed=$(json_field "$OUT_A" first_relayed_ms); connect=$(json_field "$OUT_A" connect_ms)
(( connect >= first_relayed + 200 - 50 )) || fail "blocked: connected at $connect ms, relayed pair valid at $first_relayed ms: nominated before the 200 ms wait"

ice_rules ""
ice_pair "both controlling" 2 2 "$STUN" "$STUN"
expect "both controlling" a state connected; expect "both controlling" b state connected
expect "both controlling" a rx "hello from b"; expect "both controlling" b rx "hello from a"
grep -q "role conflict, try again" "$ICE_DIR/a.log" "$ICE_DIR/b.log" || fail "both controlling: no role conflict seen"

# B stays 2 s after connecting, then exits: A's keep-alives go unanswered.
ice_pair "silent peer" 2 1 "$STUN" "$STUN" "--hold-ms 2000" "--wait-failed 1 --limit-ms 60000"
expect "silent peer" a state failed
gone=$(( $(json_field "$OUT_B" connect_ms) + 2000 ))
failed=$(json_field "$OUT_A" failed_ms)
# The first unanswered keep-alive leaves up to 5 s after B is gone, then the
# transaction times out after 21.7 s.
(( failed - gone >= 21700 - 500 && failed - gone <= 21700 + 5000 + 1500 )) ||
  fail "silent peer: A failed $(( failed - gone )) ms after B went silent"
exit $status
