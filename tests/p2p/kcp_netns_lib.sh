# Shared by the KCP namespace test and benchmark: two network namespaces
# joined by a veth pair, nft random loss on each side's input, and cleanup
# of exactly what was made (namespaces, processes started here by pid).
# Names carry the pid so that parallel runs never meet.

KN_TAG="k$$"
KN_A="${KN_TAG}a"
KN_B="${KN_TAG}b"
KN_NET="10.$(( ($$ >> 8) % 200 + 20 )).$(( $$ % 250 + 1 ))"
KN_IP_A="${KN_NET}.1"
KN_IP_B="${KN_NET}.2"
KN_PIDS=()

kn_need_root() {
  if [[ $(id -u) -ne 0 ]] || ! ip netns add "${KN_TAG}probe" 2>/dev/null; then
    echo "SKIP: cannot make network namespaces (needs root)"
    exit 77
  fi
  ip netns del "${KN_TAG}probe"
  command -v nft >/dev/null || { echo "FAIL: nft missing (scripts/setup installs nftables)"; exit 1; }
}

kn_cleanup() {
  for pid in "${KN_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${KN_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$KN_A" 2>/dev/null
  ip netns del "$KN_B" 2>/dev/null
  return 0
}

kn_setup() {
  ip netns add "$KN_A"
  ip netns add "$KN_B"
  ip link add "${KN_TAG}va" type veth peer name "${KN_TAG}vb"
  ip link set "${KN_TAG}va" netns "$KN_A"
  ip link set "${KN_TAG}vb" netns "$KN_B"
  ip -n "$KN_A" addr add "${KN_IP_A}/24" dev "${KN_TAG}va"
  ip -n "$KN_B" addr add "${KN_IP_B}/24" dev "${KN_TAG}vb"
  for ns in "$KN_A" "$KN_B"; do
    ip -n "$ns" link set lo up
  done
  ip -n "$KN_A" link set "${KN_TAG}va" up
  ip -n "$KN_B" link set "${KN_TAG}vb" up
}

# kn_loss PERCENT: UDP datagrams arriving over the veth are dropped at random
# with that probability, in both namespaces (so each direction loses it).
kn_loss() {
  local pct=$1 ns dev
  for ns in "$KN_A" "$KN_B"; do
    ip netns exec "$ns" nft delete table inet impair 2>/dev/null
    [[ $pct -eq 0 ]] && continue
    if [[ $ns == "$KN_A" ]]; then dev="${KN_TAG}va"; else dev="${KN_TAG}vb"; fi
    ip netns exec "$ns" nft -f - <<NFT
table inet impair {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "$dev" meta l4proto udp numgen random mod 100 < $pct drop
  }
}
NFT
  done
}

# kn_wait_file FILE: waits up to 10 s for a port file.
kn_wait_file() {
  local i
  for i in $(seq 1 200); do [[ -s $1 ]] && return 0; sleep 0.05; done
  echo "FAIL: $1 never appeared"
  return 1
}

# kn_relay DIR TARGET_PORT: the delaying relay (50 ms each way) in namespace
# B in front of a peer there; its port file is DIR/p.port. Sets RELAY_PID
# and RELAY_PORT.
kn_relay() {
  rm -f "$1/p.port"
  ip netns exec "$KN_B" "$BIN/kcp_peer" proxy --bind "$KN_IP_B:0" --port-file "$1/p.port" \
    --to "$KN_IP_B:$2" --delay 50 &
  RELAY_PID=$!; KN_PIDS+=("$RELAY_PID")
  kn_wait_file "$1/p.port" || return 1
  RELAY_PORT=$(cat "$1/p.port")
}

# json_field JSON KEY: prints the value of a key of our flat one-line JSON
# (numbers, booleans and hex strings only).
json_field() {
  sed -n "s/.*\"$2\":\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$1"
}
