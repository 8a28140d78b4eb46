#!/usr/bin/env bash
# check_prefix_stays_inside.sh PREFIX: fails when a link inside the Wine
# prefix leads out of it, so that what a test writes into the prefix's
# folders can never reach the user's own files. The drive letters (dosdevices)
# map the file system by design and are the only exception.
set -euo pipefail
prefix=$(readlink -f "$1")
bad=0
while IFS= read -r -d '' link; do
  target=$(readlink -f "$link" || true)
  case $target in
    "$prefix" | "$prefix"/*) ;;
    *) echo "leads out of the prefix: ${link#"$prefix"/} -> $target"; bad=1 ;;
  esac
done < <(find "$prefix" -path "$prefix/dosdevices" -prune -o -type l -print0)
[ -d "$prefix/drive_c/users" ] || { echo "no users folder in $prefix"; exit 1; }
[ $bad -eq 0 ] && echo "no link leads out of $prefix"
exit $bad
