#!/usr/bin/env bash
# check_desktop_detached.sh PREFIX: the prefix's desktop (explorer.exe
# /desktop) runs with its standard streams on /dev/null, and so does the
# window scripts/wine-prefix keeps on it (notepad.exe) until the prefix
# stops. Without that window the desktop ends once no program has used it
# for a moment, and the next test program that needs a window starts it
# again, handing it that test's output pipe, which ctest then waits for.
set -euo pipefail
prefix=$(readlink -f "$1")
bad=0
# Checks that the prefix's programs matching $2 run, all on /dev/null.
detached() {
  local what=$1 pattern=$2 p fd target found=0
  for p in $(pgrep -f "$pattern" 2>/dev/null || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" || continue
    found=1
    for fd in 0 1 2; do
      target=$(readlink "/proc/$p/fd/$fd" 2>/dev/null || echo "(none)")
      if [ "$target" != /dev/null ]; then
        echo "$what (pid $p) holds $target as its stream $fd"
        bad=1
      fi
    done
  done
  if [ $found -eq 0 ]; then
    echo "no $what runs in $prefix"
    bad=1
  fi
}
detached "desktop" 'explorer\.exe /desktop'
detached "window keeping the desktop" 'notepad\.exe'
[ $bad -eq 0 ] && echo "the desktop of $prefix and the window keeping it run on /dev/null"
exit $bad
