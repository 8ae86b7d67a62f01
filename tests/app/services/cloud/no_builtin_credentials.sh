#!/usr/bin/env bash
# Fails when the program carries any of the given credential values.
#   usage: no_builtin_credentials.sh PROGRAM VALUE...
set -uo pipefail
prog=${1:?usage: no_builtin_credentials.sh PROGRAM VALUE...}
shift
[[ -s $prog ]] || { echo "FAIL: $prog missing"; exit 1; }
found=0
text=$(strings -n 8 "$prog")
for v in "$@"; do
  if grep -qF -- "$v" <<<"$text"; then
    echo "FAIL: the program carries a credential value (${v:0:4}****)"
    found=1
  fi
done
[[ $found == 0 ]] && echo "ok   none of $# credential values in $(basename "$prog")"
exit $found
