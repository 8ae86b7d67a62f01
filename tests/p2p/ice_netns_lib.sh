# Namespaces of the ICE tests and benchmark: the device A on an inside link
# of router R, the phone B and the STUN/TURN server S on R's outside bridge
# (so a masquerade on R gives A one outside address for every peer), coturn
# in S on a port of its own, the relay stand-in, and a runner for one pair
# of ICE drivers.
# Everything made here carries the pid and is removed by ice_cleanup.

ICE_TAG="i$$"
ICE_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ICE_A="${ICE_TAG}a" ICE_B="${ICE_TAG}b" ICE_R="${ICE_TAG}r" ICE_S="${ICE_TAG}s"
_X=$(( ($$ >> 8) % 200 + 20 )); _Y=$(( $$ % 120 * 2 ))
A_NET="10.$_X.$_Y" O_NET="10.$_X.$((_Y + 1))"
A_IP="$A_NET.2" R_A="$A_NET.1" R_A_OUT="$O_NET.1" B_IP="$O_NET.2" S_IP="$O_NET.3"
ICE_DIR=$(mktemp -d)
ICE_PIDS=()
TURN_PID=

# Server lists of our agent and the router's rule sets of the cases.
ICE_STUN="[{\"urls\":\"stun:$S_IP:3478\"}]"
ICE_STUN_TURN="[{\"urls\":\"stun:$S_IP:3478\"},{\"urls\":\"turn:$S_IP:3478\",\"username\":\"door\",\"credential\":\"opensesame\"}]"
# The device behind a masquerade: one outside address for every peer, and
# nothing from outside reaches the inside unless it answers what went out.
ICE_MASQ="table ip nat {
  chain c_post { type nat hook postrouting priority 100; policy accept; ip saddr $A_NET.0/24 oifname != \"${ICE_TAG}ra\" masquerade; }
}
table ip filter {
  chain c_fwd { type filter hook forward priority 0; policy accept; ip daddr $A_NET.0/24 ct state new drop; }
}"
# Device and phone cannot reach each other; both reach the server.
ICE_BLOCK="table ip filter {
  chain c_fwd { type filter hook forward priority 0; policy accept;
    ip saddr $A_IP ip daddr $B_IP drop; ip saddr $B_IP ip daddr $A_IP drop; }
}"

# ice_begin: root and coturn checks, the namespaces and coturn, cleanup on exit.
ice_begin() {
  kn_need_root
  command -v turnserver >/dev/null || { echo "FAIL: turnserver missing (scripts/setup installs coturn)"; exit 1; }
  trap ice_cleanup EXIT
  ice_setup || exit 1
  ice_start_coturn || exit 1
}

ice_cleanup() {
  for pid in "${ICE_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${ICE_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  if [[ -n $TURN_PID ]]; then kill "$TURN_PID" 2>/dev/null; wait "$TURN_PID" 2>/dev/null; fi
  for ns in "$ICE_A" "$ICE_B" "$ICE_R" "$ICE_S"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$ICE_DIR"
  return 0
}

ice_setup() {
  local ns
  for ns in "$ICE_A" "$ICE_B" "$ICE_R" "$ICE_S"; do ip netns add "$ns" || return 1; done
  ip link add "${ICE_TAG}a0" netns "$ICE_A" type veth peer name "${ICE_TAG}ra" netns "$ICE_R"
  ip link add "${ICE_TAG}b0" netns "$ICE_B" type veth peer name "${ICE_TAG}rb" netns "$ICE_R"
  ip link add "${ICE_TAG}s0" netns "$ICE_S" type veth peer name "${ICE_TAG}rs" netns "$ICE_R"
  ip -n "$ICE_R" link add "${ICE_TAG}br" type bridge
  ip -n "$ICE_R" link set "${ICE_TAG}rb" master "${ICE_TAG}br"
  ip -n "$ICE_R" link set "${ICE_TAG}rs" master "${ICE_TAG}br"
  ip -n "$ICE_A" addr add "$A_IP/24" dev "${ICE_TAG}a0"
  ip -n "$ICE_R" addr add "$R_A/24" dev "${ICE_TAG}ra"
  ip -n "$ICE_R" addr add "$R_A_OUT/24" dev "${ICE_TAG}br"
  ip -n "$ICE_B" addr add "$B_IP/24" dev "${ICE_TAG}b0"
  ip -n "$ICE_S" addr add "$S_IP/24" dev "${ICE_TAG}s0"
  for ns in "$ICE_A" "$ICE_B" "$ICE_R" "$ICE_S"; do ip -n "$ns" link set lo up; done
  ip -n "$ICE_A" link set "${ICE_TAG}a0" up
  ip -n "$ICE_B" link set "${ICE_TAG}b0" up
  ip -n "$ICE_S" link set "${ICE_TAG}s0" up
  for l in ra rb rs br; do ip -n "$ICE_R" link set "${ICE_TAG}$l" up; done
  ip -n "$ICE_A" route add default via "$R_A"
  ip -n "$ICE_B" route add default via "$R_A_OUT"
  ip -n "$ICE_S" route add default via "$R_A_OUT"
  ip netns exec "$ICE_R" sysctl -qw net.ipv4.ip_forward=1
}

# ice_start_coturn: STUN and TURN (long-term user door/opensesame) on S.
ice_start_coturn() {
  ip netns exec "$ICE_S" turnserver -n --no-cli -L "$S_IP" --relay-ip "$S_IP" --listening-port 3478 \
    --alt-listening-port 3479 --no-tls --no-dtls --lt-cred-mech --user door:opensesame --realm bellcam.test \
    --log-file "$ICE_DIR/turn.log" --simple-log --pidfile "$ICE_DIR/turn.pid" --db "$ICE_DIR/turndb" \
    > "$ICE_DIR/turn.out" 2>&1 &
  TURN_PID=$!
  for _ in $(seq 1 100); do
    ip netns exec "$ICE_S" ss -uln 2>/dev/null | grep -q "$S_IP:3478" && return 0
    sleep 0.1
  done
  echo "FAIL: coturn did not start, see:"; cat "$ICE_DIR/turn.out"
  return 1
}

# ice_start_relay NS HOST CREDENTIAL DIR: the relay stand-in in NS on HOST,
# its events in DIR/relay.events; sets RELAY_PID, UDP_PORT and TCP_PORT.
ice_start_relay() {
  ip netns exec "$1" python3 "$ICE_SRC/tools/relaysim/relaysim.py" --credential "$3" --host "$2" \
    --events "$4/relay.events" > "$4/relay.out" 2> "$4/relay.err" &
  RELAY_PID=$!
  for _ in $(seq 1 100); do grep -q 'udp=' "$4/relay.out" 2>/dev/null && break; sleep 0.1; done
  UDP_PORT=$(sed -n 's/.*udp=\([0-9]*\).*/\1/p' "$4/relay.out")
  TCP_PORT=$(sed -n 's/.*tcp=\([0-9]*\).*/\1/p' "$4/relay.out")
  [[ -n $UDP_PORT && -n $TCP_PORT ]] && return 0
  echo "FAIL: relay stand-in did not start"; cat "$4/relay.err"
  return 1
}

# ice_rules RULES: the router's nft ruleset (empty: plain routing).
ice_rules() {
  ip netns exec "$ICE_R" nft flush ruleset
  ip netns exec "$ICE_R" conntrack -F 2>/dev/null
  [[ -z $1 ]] && return 0
  ip netns exec "$ICE_R" nft -f - <<<"$1" || { echo "FAIL: nft refused the rules"; return 1; }
}

# ice_pipe: empty pipe files of both sides.
ice_pipe() {
  rm -f "$ICE_DIR/a.txt" "$ICE_DIR/b.txt"
  touch "$ICE_DIR/a.txt" "$ICE_DIR/b.txt"
}

# ice_collect NAME PID_A PID_B: waits for both drivers, sets OUT_A and OUT_B.
ice_collect() {
  wait "$2"; wait "$3"
  OUT_A=$(cat "$ICE_DIR/a.json"); OUT_B=$(cat "$ICE_DIR/b.json")
  echo "$1: $OUT_A"
  echo "$1: $OUT_B"
}

# ice_pair NAME ROLE_A ROLE_B SERVERS_A SERVERS_B [EXTRA_B [EXTRA_A]]: runs
# A's and B's driver at once with their files as the pipe; sets OUT_A and
# OUT_B to their JSON lines (logs in $ICE_DIR/a.log, b.log).
ice_pair() {
  local pa pb
  ice_pipe
  # shellcheck disable=SC2086
  ip netns exec "$ICE_B" "$BIN/ice_peer" --name b --role "$3" --servers "$5" --out "$ICE_DIR/b.txt" \
    --in "$ICE_DIR/a.txt" --limit-ms 40000 ${6:-} > "$ICE_DIR/b.json" 2> "$ICE_DIR/b.log" &
  pb=$!; ICE_PIDS+=("$pb")
  # shellcheck disable=SC2086
  ip netns exec "$ICE_A" "$BIN/ice_peer" --name a --role "$2" --servers "$4" --out "$ICE_DIR/a.txt" \
    --in "$ICE_DIR/b.txt" --limit-ms 40000 ${7:-} > "$ICE_DIR/a.json" 2> "$ICE_DIR/a.log" &
  pa=$!; ICE_PIDS+=("$pa")
  ice_collect "$1" "$pa" "$pb"
}

# ice_pair_pion NAME ROLE_A SERVERS_A PION_FLAGS...: our driver in A, the
# pion ICE agent in B; sets OUT_A and OUT_B.
ice_pair_pion() {
  local name=$1 role=$2 servers=$3 pa pb
  shift 3
  ice_pipe
  ip netns exec "$ICE_B" "$BIN/pionice" -name pion -out "$ICE_DIR/b.txt" -in "$ICE_DIR/a.txt" \
    -limit-ms 30000 "$@" > "$ICE_DIR/b.json" 2> "$ICE_DIR/b.log" &
  pb=$!; ICE_PIDS+=("$pb")
  ip netns exec "$ICE_A" "$BIN/ice_peer" --name a --role "$role" --servers "$servers" --out "$ICE_DIR/a.txt" \
    --in "$ICE_DIR/b.txt" --limit-ms 30000 > "$ICE_DIR/a.json" 2> "$ICE_DIR/a.log" &
  pa=$!; ICE_PIDS+=("$pa")
  ice_collect "$name" "$pa" "$pb"
}
