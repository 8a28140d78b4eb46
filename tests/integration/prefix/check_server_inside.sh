#!/usr/bin/env bash
# check_server_inside.sh PREFIX: the prefix's wineserver keeps its socket
# folder (its working folder) inside the prefix. Wine's default is a folder
# of its own under /tmp, which it leaves behind, one for every prefix a run
# makes.
set -euo pipefail
prefix=$(readlink -f "$1")
found=0
bad=0
for p in $(pgrep -x 'wineserver64|wineserver' 2>/dev/null || true); do
  tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" || continue
  found=1
  where=$(readlink "/proc/$p/cwd" 2>/dev/null || echo "(unknown)")
  case $where in
    "$prefix"/*) echo "the server of $prefix (pid $p) keeps its socket in ${where#"$prefix"/}" ;;
    *) echo "the server of $prefix (pid $p) keeps its socket outside the prefix, in $where"; bad=1 ;;
  esac
done
if [ $found -eq 0 ]; then
  echo "no wineserver runs for $prefix"
  bad=1
fi
exit $bad
