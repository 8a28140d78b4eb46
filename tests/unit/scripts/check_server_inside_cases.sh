#!/usr/bin/env bash
# check_server_inside_cases.sh CHECKER WORK_DIR: the check of where a prefix's
# wineserver works (tests/integration/prefix/check_server_inside.sh) passes
# for a server inside the prefix, and for one in the user's runtime folder
# when there is one (Wine then ignores TMPDIR), and fails for a server
# anywhere else or for none. The servers are stand-ins: a copy of sleep
# named wineserver64, started in the folder a server would work in, with
# the prefix in its environment. Everything stays in WORK_DIR.
set -euo pipefail
checker=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
uid=$(id -u)
cp "$(command -v sleep)" "$work/wineserver64"
prefix=$work/prefix
mkdir -p "$prefix/.kvo-tmp/wine-a/server-1" "$work/tmp/wine-a/server-1" \
         "$work/run-with/$uid/wine/server-1" "$work/run-without"
chmod 700 "$work/run-with/$uid"

server=
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
trap stop_server EXIT
# start_server FOLDER: a stand-in server of the prefix working in FOLDER,
# once it runs as wineserver64 (a check before its exec sees the shell).
start_server() {
  (cd "$1" && WINEPREFIX=$prefix exec "$work/wineserver64" 600) </dev/null >/dev/null 2>&1 &
  server=$!
  local i
  for i in $(seq 600); do
    [ "$(cat "/proc/$server/comm" 2>/dev/null)" = wineserver64 ] &&
      [ "$(readlink "/proc/$server/cwd" 2>/dev/null)" = "$1" ] && return 0
    sleep 0.05
  done
  echo "the stand-in server did not start in $1" >&2
  exit 1
}

# Each case: a name, the server's folder (none: no server), the runtime
# base handed to the check, and the status the check must end with.
cases=(
  "in-the-prefix                 $prefix/.kvo-tmp/wine-a/server-1 $work/run-without 0"
  "in-the-prefix,runtime-folder  $prefix/.kvo-tmp/wine-a/server-1 $work/run-with    0"
  "in-the-runtime-folder         $work/run-with/$uid/wine/server-1 $work/run-with   0"
  "in-tmp                        $work/tmp/wine-a/server-1        $work/run-without 1"
  "in-tmp,runtime-folder         $work/tmp/wine-a/server-1        $work/run-with    1"
  "in-a-runtime-folder-not-there $work/run-with/$uid/wine/server-1 $work/run-without 1"
  "no-server                     none                             $work/run-with    1"
)
failed=0
for c in "${cases[@]}"; do
  read -r name folder base want <<<"$c"
  [ "$folder" = none ] || start_server "$folder"
  rc=0
  out=$("$checker" "$prefix" "$base" 2>&1) || rc=$?
  stop_server
  if [ "$rc" -eq "$want" ]; then
    echo "ok   $name"
  else
    failed=1
    echo "FAIL $name: status $rc, not $want"
    sed 's/^/    /' <<<"$out"
  fi
done
exit $failed
