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
[[ -x $BIN/ice_peer && -x $BIN/pionice ]] || { echo "build ice_peer and pionice first" >&2; exit 1; }
ice_begin

PION_SERVERS=(-stun "stun:$S_IP:3478" -turn "turn:$S_IP:3478?transport=udp" -user door -pass opensesame)

# pion_pair: pion agents on both sides, A controlling; sets OUT_A, OUT_B.
pion_pair() {
  ice_pipe
  ip netns exec "$ICE_B" "$BIN/pionice" -name b -out "$ICE_DIR/b.txt" -in "$ICE_DIR/a.txt" -hold-ms 300 \
    "${PION_SERVERS[@]}" > "$ICE_DIR/b.json" 2>/dev/null &
  local pb=$!; ICE_PIDS+=("$pb")
  ip netns exec "$ICE_A" "$BIN/pionice" -name a -controlling -out "$ICE_DIR/a.txt" -in "$ICE_DIR/b.txt" \
    -hold-ms 300 "${PION_SERVERS[@]}" > "$ICE_DIR/a.json" 2>/dev/null &
  local pa=$!; ICE_PIDS+=("$pa")
  ice_collect pion "$pa" "$pb" > /dev/null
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
    host) ice_rules "" ;; srflx) ice_rules "$ICE_MASQ" ;; relay) ice_rules "$ICE_BLOCK" ;;
  esac
  ours=() pion=()
  for _ in $(seq 1 "$RUNS"); do
    ice_pair "$path" 2 1 "$ICE_STUN_TURN" "$ICE_STUN_TURN" "--hold-ms 300" "--hold-ms 300" > /dev/null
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
