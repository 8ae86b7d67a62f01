#!/usr/bin/env bash
# ICE connect time: a pair of our agents next to a pair of pion ICE agents
# on the same namespaces (device behind router R, phone and coturn outside,
# see tests/p2p/ice_netns_lib.sh), for a host pair (plain routing), a
# server-reflexive pair (device behind an nft masquerade) and a relayed pair
# (device and phone cannot reach each other). Figure per path and agent, one
# JSON line each: median and maximum, over the runs, of the later side's
# time from process start (gathering included) to connected.
# Needs root and a build dir: BELLCAM_BINARY_DIR=build bench/ice_connect.sh
set -uo pipefail
BUILD=${BELLCAM_BINARY_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
BIN=$BUILD/tests/p2p
LIB=$(cd "$(dirname "$0")/.." && pwd)/tests/p2p
source "$LIB/kcp_netns_lib.sh"
source "$LIB/ice_netns_lib.sh"
RUNS=${ICE_BENCH_RUNS:-5}
kn_need_root
[[ -x $BIN/ice_peer && -x $BIN/pionice ]] || { echo "build ice_peer and pionice first" >&2; exit 1; }
trap ice_cleanup EXIT
ice_setup || exit 1
ice_start_coturn || exit 1

STUN="[{\"urls\":\"stun:$S_IP:3478\"}]"
STUN_TURN="[{\"urls\":\"stun:$S_IP:3478\"},{\"urls\":\"turn:$S_IP:3478\",\"username\":\"door\",\"credential\":\"opensesame\"}]"
PION_SERVERS=(-stun "stun:$S_IP:3478" -turn "turn:$S_IP:3478?transport=udp" -user door -pass opensesame)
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

# pion_pair: pion agents on both sides, A controlling; sets OUT_A, OUT_B.
pion_pair() {
  rm -f "$ICE_DIR/a.txt" "$ICE_DIR/b.txt"; touch "$ICE_DIR/a.txt" "$ICE_DIR/b.txt"
  ip netns exec "$ICE_B" "$BIN/pionice" -name b -out "$ICE_DIR/b.txt" -in "$ICE_DIR/a.txt" -hold-ms 300 \
    "${PION_SERVERS[@]}" > "$ICE_DIR/b.json" 2>/dev/null &
  local pb=$!; ICE_PIDS+=("$pb")
  ip netns exec "$ICE_A" "$BIN/pionice" -name a -controlling -out "$ICE_DIR/a.txt" -in "$ICE_DIR/b.txt" \
    -hold-ms 300 "${PION_SERVERS[@]}" > "$ICE_DIR/a.json" 2>/dev/null &
  local pa=$!; ICE_PIDS+=("$pa")
  wait "$pa"; wait "$pb"
  OUT_A=$(cat "$ICE_DIR/a.json"); OUT_B=$(cat "$ICE_DIR/b.json")
}

# figure PATH AGENT TIMES...: one JSON line.
figure() {
  local path=$1 agent=$2; shift 2
  local sorted; sorted=$(printf '%s\n' "$@" | sort -n)
  local n=$#; local med; med=$(sed -n "$(( (n + 1) / 2 ))p" <<<"$sorted"); local max; max=$(tail -1 <<<"$sorted")
  printf '{"bench":"ice_connect","path":"%s","agent":"%s","runs":%d,"median_ms":%s,"max_ms":%s}\n' \
    "$path" "$agent" "$n" "${med:-null}" "${max:-null}"
}

for path in host srflx relay; do
  case $path in
    host) ice_rules "" ;; srflx) ice_rules "$MASQ" ;; relay) ice_rules "$BLOCK" ;;
  esac
  ours=() pion=()
  for _ in $(seq 1 "$RUNS"); do
    ice_pair "$path" 2 1 "$STUN_TURN" "$STUN_TURN" "--hold-ms 300" "--hold-ms 300" > /dev/null
    a=$(json_field "$OUT_A" connect_ms); b=$(json_field "$OUT_B" connect_ms)
    [[ $(json_field "$OUT_A" state) == connected && $(json_field "$OUT_B" state) == connected ]] &&
      ours+=($(( a > b ? a : b )))
    pion_pair
    a=$(json_field "$OUT_A" connect_ms); b=$(json_field "$OUT_B" connect_ms)
    [[ $(json_field "$OUT_A" state) == connected && $(json_field "$OUT_B" state) == connected ]] &&
      pion+=($(( a > b ? a : b )))
  done
  figure "$path" ours "${ours[@]}"
  figure "$path" pion "${pion[@]}"
done
