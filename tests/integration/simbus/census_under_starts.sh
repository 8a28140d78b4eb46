#!/usr/bin/env bash
# census_under_starts.sh WINE_RUN PREFIX LAUNCHER PROGRAM [ARGS...]: runs the
# census's own test program while programs of the prefix are started from
# outside, one after another, until it ends. Starts from outside (a new Wine
# process each) and from inside (the test's CreateProcess) are what other
# tests of a run do; reading the system's handle table during them crashed
# the prefix's Wine server.
set -euo pipefail
wine_run=$1 prefix=$2 launcher=$3
shift 3
(
  while :; do "$wine_run" "$prefix" "$launcher" cmd /c exit || true; done
) </dev/null >/dev/null 2>&1 &
loop=$!
trap 'kill "$loop" 2>/dev/null || true; wait "$loop" 2>/dev/null || true' EXIT
"$wine_run" "$prefix" "$launcher" "$@"
