#!/usr/bin/env bash
# NAT type detector behind real NATs: a client namespace, a router namespace
# whose nft rules make the NAT, and a server namespace where coturn listens
# on two addresses (CHANGE-REQUEST answered from the other address and
# port). Each case runs the detector driver in the client namespace and
# judges the reported type and the loop-clock time of the report.
set -uo pipefail
BIN=${BELLCAM_BINARY_DIR:?}/tests/p2p
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/kcp_netns_lib.sh"
kn_need_root
command -v turnserver >/dev/null || { echo "FAIL: turnserver missing (scripts/setup installs coturn)"; exit 1; }

TAG="n$$"
NS_C="${TAG}c" NS_R="${TAG}r" NS_S="${TAG}s"
X=$(( ($$ >> 8) % 200 + 20 )); Y=$(( $$ % 120 * 2 ))
IN="10.$X.$Y" OUT="10.$X.$((Y + 1))"
C_IP="$IN.2" R_IN="$IN.1" R_OUT="$OUT.1" S1="$OUT.2" S2="$OUT.3" S_NONE="$OUT.4"
TMP=$(mktemp -d)
TURN_PID=

cleanup() {
  if [[ -n $TURN_PID ]]; then kill "$TURN_PID" 2>/dev/null; wait "$TURN_PID" 2>/dev/null; fi
  for ns in "$NS_C" "$NS_R" "$NS_S"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$TMP"
  return 0
}
trap cleanup EXIT

ip netns add "$NS_C"; ip netns add "$NS_R"; ip netns add "$NS_S"
ip link add name "${TAG}c0" netns "$NS_C" type veth peer name "${TAG}r0" netns "$NS_R"
ip link add name "${TAG}r1" netns "$NS_R" type veth peer name "${TAG}s0" netns "$NS_S"
ip -n "$NS_C" addr add "$C_IP/24" dev "${TAG}c0"
ip -n "$NS_R" addr add "$R_IN/24" dev "${TAG}r0"
ip -n "$NS_R" addr add "$R_OUT/24" dev "${TAG}r1"
ip -n "$NS_S" addr add "$S1/24" dev "${TAG}s0"
ip -n "$NS_S" addr add "$S2/24" dev "${TAG}s0"
for ns in "$NS_C" "$NS_R" "$NS_S"; do ip -n "$ns" link set lo up; done
ip -n "$NS_C" link set "${TAG}c0" up
ip -n "$NS_R" link set "${TAG}r0" up
ip -n "$NS_R" link set "${TAG}r1" up
ip -n "$NS_S" link set "${TAG}s0" up
ip -n "$NS_C" route add default via "$R_IN"
ip -n "$NS_S" route add default via "$R_OUT"
ip netns exec "$NS_R" sysctl -qw net.ipv4.ip_forward=1

ip netns exec "$NS_S" turnserver -n --no-cli -L "$S1" -L "$S2" --listening-port 3478 --alt-listening-port 3479 \
  --no-tls --no-dtls --log-file "$TMP/turn.log" --simple-log --pidfile "$TMP/turn.pid" --db "$TMP/turndb" \
  > "$TMP/turn.out" 2>&1 &
TURN_PID=$!
for _ in $(seq 1 100); do
  ip netns exec "$NS_S" ss -uln 2>/dev/null | grep -q "$S2:3479" && break
  sleep 0.1
done
ip netns exec "$NS_S" ss -uln | grep -q "$S2:3479" || { echo "FAIL: coturn did not start, see:"; cat "$TMP/turn.out"; exit 1; }

# nat RULES: the router's nft ruleset for the next case (empty: plain routing).
nat() {
  ip netns exec "$NS_R" nft flush ruleset
  [[ -z $1 ]] && return 0
  ip netns exec "$NS_R" nft -f - <<<"$1"
}

RO="${TAG}r1"
# chain HOOK PRIORITY TYPE RULE: one table "nat" with one chain holding RULE.
chain() {
  printf 'table ip nat {\n  chain c_%s {\n    type %s hook %s priority %s; policy accept;\n    %s\n  }\n}\n' "$1" "$3" "$1" "$2" "$4"
}
MASQ=$(chain postrouting 100 nat "oifname \"$RO\" masquerade")
MASQ_RANDOM=$(chain postrouting 100 nat "oifname \"$RO\" masquerade random")
# Full cone: one fixed outside address, the port kept, and every datagram to
# that address forwarded to the client whoever sends it.
FULL_CONE="$(chain prerouting -100 nat "iifname \"$RO\" ip daddr $R_OUT udp dport 1024-65535 dnat to $C_IP")
$(chain postrouting 100 nat "oifname \"$RO\" snat to $R_OUT")"
# No NAT, but the first server's other port gets through only with answers
# to what the client sent there: the changed-port answer is lost while the
# changed-address-and-port one arrives.
PORT_LOST=$(chain forward 0 filter "ip saddr $S1 udp sport 3479 ct state new drop")

status=0
# run NAME RULES SERVER1 SERVER2 TYPE MIN_MS MAX_MS
run() {
  local name=$1 rules=$2 s1=$3 s2=$4 want=$5 min=$6 max=$7 out type ms
  nat "$rules" || { echo "FAIL: $name: nft refused the rules"; status=1; return; }
  out=$(ip netns exec "$NS_C" "$BIN/nat_probe" --server1 "$s1" --server2 "$s2" --port 3478 --limit-ms 40000 \
        2>"$TMP/probe.log")
  echo "$name: $out"
  type=$(json_field "$out" nat_type); ms=$(json_field "$out" elapsed_ms)
  if [[ $(json_field "$out" reported) != true ]]; then
    echo "FAIL: $name: no report within 40 s"; tail -5 "$TMP/probe.log"; status=1; return
  fi
  if [[ $type != "$want" ]]; then echo "FAIL: $name: NAT type $type, expected $want"; tail -20 "$TMP/probe.log"; status=1; fi
  if (( ms < min || ms > max )); then echo "FAIL: $name: reported after $ms ms, expected $min..$max"; status=1; fi
}

run "no NAT"                 ""              "$S1" "$S2" 1 0 3000
run "masquerade"             "$MASQ"         "$S1" "$S2" 3 10000 14000
run "masquerade random"      "$MASQ_RANDOM"  "$S1" "$S2" 9 10000 14000
run "full cone port forward" "$FULL_CONE"    "$S1" "$S2" 1 0 3000
run "second server down"     ""              "$S1" "$S_NONE" -3 10000 14000
run "names do not resolve"   ""              "nat-one.invalid" "nat-two.invalid" -2 0 6000
# The name server's datagrams now vanish in the router: the lookup hangs and
# the detector gives up at 5 s.
ip -n "$NS_R" route add blackhole default
run "name server silent"     ""              "nat-one.invalid" "nat-two.invalid" -2 5000 7000
ip -n "$NS_R" route del blackhole default
run "changed port lost"      "$PORT_LOST"    "$S1" "$S2" 3 10000 14000
exit $status
