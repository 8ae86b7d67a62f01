# Namespaces of the cloud tests: a `dev` namespace (the device under test,
# with the board's eth0 and wlan0) and a `cloud` namespace (the cloud
# stand-in), joined by veth pairs (and,
# for the P2P checks, a `phone` namespace routed through the cloud one), with
# the cloud's names in /etc/netns/<dev>/hosts and a per-run test root CA and
# server certificate made by openssl. Names carry the pid so that parallel
# runs never meet; cleanup removes exactly what was made here.

CN_TAG="c$$"
CN_DEV="${CN_TAG}dev"
CN_CLOUD="${CN_TAG}cloud"
CN_NET="10.$(( ($$ >> 8) % 200 + 20 )).$(( $$ % 250 + 1 ))"
CN_IP_DEV="${CN_NET}.1"
CN_IP_CLOUD="${CN_NET}.2"
CN_NAMES="api.cloud.test mq.cloud.test logs.store.test"
CN_PHONE="${CN_TAG}phone"
CN_PHONE_NET="172.31.$(( $$ % 250 + 1 ))"
CN_IP_PHONE="${CN_PHONE_NET}.2"
CN_IP_CLOUD_PHONE="${CN_PHONE_NET}.1"
CN_MADE_ETC=()
CN_MADE_NETNS_DIR=""

cn_need_root() {
  if [[ $(id -u) -ne 0 ]] || ! ip netns add "${CN_TAG}probe" 2>/dev/null; then
    echo "SKIP: cannot make network namespaces (needs root)"
    exit 77
  fi
  ip netns del "${CN_TAG}probe"
  command -v openssl >/dev/null || { echo "FAIL: openssl missing (scripts/setup installs it)"; exit 1; }
}

cn_cleanup() {
  ip netns del "$CN_DEV" 2>/dev/null
  ip netns del "$CN_CLOUD" 2>/dev/null
  ip netns del "$CN_PHONE" 2>/dev/null
  local d
  for d in "${CN_MADE_ETC[@]}"; do rm -rf "$d"; done
  [[ -n $CN_MADE_NETNS_DIR ]] && rmdir /etc/netns 2>/dev/null
  return 0
}

# cn_link NS_A IF_A IP_A NS_B IF_B IP_B: a veth pair between two namespaces,
# each end with its /24 address (none where IP is empty), both up. The pair
# is made inside NS_A, so a board name such as eth0 never meets the host's.
cn_link() {
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4" || return 1
  [[ -z $3 ]] || ip -n "$1" addr add "$3/24" dev "$2"
  [[ -z $6 ]] || ip -n "$4" addr add "$6/24" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# cn_setup: the namespaces, the link and the hosts files.
cn_setup() {
  local ns name
  ip netns add "$CN_DEV" || return 1
  ip netns add "$CN_CLOUD" || return 1
  # The device's links are named as on the board: eth0 to the cloud, and a
  # station interface wlan0 (its far end in the cloud namespace, without an
  # address) on which the device's own supplicant comes up.
  cn_link "$CN_DEV" eth0 "$CN_IP_DEV" "$CN_CLOUD" "${CN_TAG}vc" "$CN_IP_CLOUD" || return 1
  cn_link "$CN_DEV" wlan0 "" "$CN_CLOUD" "${CN_TAG}wc" "" || return 1
  # /etc/netns itself goes again when this run made it (and it is empty).
  [[ -d /etc/netns ]] || { mkdir /etc/netns && CN_MADE_NETNS_DIR=1; }
  for ns in "$CN_DEV" "$CN_CLOUD"; do
    ip -n "$ns" link set lo up
    [[ -e /etc/netns/$ns ]] && { echo "FAIL: /etc/netns/$ns exists already"; return 1; }
    mkdir -p "/etc/netns/$ns" && CN_MADE_ETC+=("/etc/netns/$ns")
    {
      echo "127.0.0.1 localhost"
      for name in $CN_NAMES; do echo "$CN_IP_CLOUD $name"; done
    } > "/etc/netns/$ns/hosts"
  done
}

# cn_pki DIR: DIR/ca.pem (the run's root) and DIR/server.{pem,key} for the
# cloud's names, signed by it.
cn_pki() {
  local dir=$1 san="" name
  for name in $CN_NAMES; do san+="${san:+,}DNS:$name"; done
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -subj "/CN=Bellcam cloud test root $$" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null || return 1
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
    -subj "/CN=api.cloud.test" 2>/dev/null || return 1
  echo "subjectAltName=$san" > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -out "$dir/server.pem" -days 2 -extfile "$dir/server.ext" 2>/dev/null
}

# cn_add_phone: a third namespace, the phone's, on a link of its own to the
# cloud namespace, which routes between the phone and the device (so a rule
# set in the cloud namespace can cut their direct path while both still
# reach the cloud's servers).
cn_add_phone() {
  ip netns add "$CN_PHONE" || return 1
  cn_link "$CN_PHONE" "${CN_TAG}vp" "$CN_IP_PHONE" "$CN_CLOUD" "${CN_TAG}vq" "$CN_IP_CLOUD_PHONE" || return 1
  ip -n "$CN_PHONE" link set lo up
  ip -n "$CN_PHONE" route add default via "$CN_IP_CLOUD_PHONE"
  ip -n "$CN_DEV" route add "${CN_PHONE_NET}.0/24" via "$CN_IP_CLOUD"
  ip netns exec "$CN_CLOUD" sysctl -qw net.ipv4.ip_forward=1
}

# cn_store_pki DIR NAMES: the object store's own CA (DIR/storeca.pem, which
# only the certificate request hands out) and its certificate
# DIR/store.{pem,key} for the store's virtual-host NAMES; DIR/storeca.b64
# and DIR/ca.b64 the base64 DER of the store's CA and of the run's root.
cn_store_pki() {
  local dir=$1 san="" name ca
  for name in $2; do san+="${san:+,}DNS:$name"; done
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/storeca.key" -out "$dir/storeca.pem" \
    -days 2 -subj "/CN=Bellcam store test CA $$" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null || return 1
  openssl req -newkey rsa:2048 -nodes -keyout "$dir/store.key" -out "$dir/store.csr" \
    -subj "/CN=store.test" 2>/dev/null || return 1
  echo "subjectAltName=$san" > "$dir/store.ext"
  openssl x509 -req -in "$dir/store.csr" -CA "$dir/storeca.pem" -CAkey "$dir/storeca.key" \
    -CAcreateserial -out "$dir/store.pem" -days 2 -extfile "$dir/store.ext" 2>/dev/null || return 1
  for ca in storeca ca; do
    openssl x509 -in "$dir/$ca.pem" -outform DER | base64 -w0 > "$dir/$ca.b64" || return 1
  done
}
