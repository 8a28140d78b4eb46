#!/usr/bin/env bash
# check_server_inside.sh PREFIX [RUNTIME_BASE]: the prefix's wineserver keeps
# its socket folder (its working folder) inside the prefix. Wine's default is
# a folder of its own under /tmp, which it leaves behind, one for every
# prefix a run makes. Where the user has a runtime folder
# (RUNTIME_BASE/UID, RUNTIME_BASE being /run/user unless named), Wine keeps
# the socket folder in it instead, whatever TMPDIR says; the system empties
# that folder at logout, so the server is in its place there too.
set -euo pipefail
prefix=$(readlink -f "$1")
runtime_base=${2:-/run/user}
runtime=$runtime_base/$(id -u)
# Wine takes the runtime folder when it can open it.
if [ -d "$runtime" ] && [ -r "$runtime" ]; then
  runtime=$(readlink -f "$runtime")
else
  runtime=
fi
found=0
bad=0
for p in $(pgrep -x 'wineserver64|wineserver' 2>/dev/null || true); do
  tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" || continue
  found=1
  where=$(readlink "/proc/$p/cwd" 2>/dev/null || echo "(unknown)")
  case $where in
    "$prefix"/*) echo "the server of $prefix (pid $p) keeps its socket in ${where#"$prefix"/}" ;;
    *)
      if [ -n "$runtime" ] && [ "${where#"$runtime"/wine/}" != "$where" ]; then
        echo "the server of $prefix (pid $p) keeps its socket in the user's runtime folder, in $where"
      else
        echo "the server of $prefix (pid $p) keeps its socket outside the prefix, in $where"; bad=1
      fi
      ;;
  esac
done
if [ $found -eq 0 ]; then
  echo "no wineserver runs for $prefix"
  bad=1
fi
exit $bad
