#!/bin/sh
# Simulated board's Wi-Fi driver script, installed at
# <root>/etc/firmware/sta_ctrl.sh: "sta_ctrl.sh CHIP load" makes the station
# interface wlan0 appear in <root>/proc/net/wireless as the kernel lists a
# wireless interface, "sta_ctrl.sh CHIP unload" takes it away again. The
# interface itself is one end of a veth pair that the test network provides.
root=${BELLCAM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
mkdir -p "$root/run"
echo "sta_ctrl.sh $*" >>"$root/run/shims.log"
case "$2" in
  load)
    mkdir -p "$root/proc/net"
    printf '%s\n%s\n%s\n' \
      'Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE' \
      ' face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22' \
      ' wlan0: 0000   70.  -40.  -256        0      0      0      0      0        0' \
      >"$root/proc/net/wireless"
    ;;
  unload)
    rm -f "$root/proc/net/wireless"
    ;;
  *)
    echo "usage: sta_ctrl.sh CHIP load|unload" >&2
    exit 1
    ;;
esac
exit 0
