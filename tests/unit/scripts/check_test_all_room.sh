#!/usr/bin/env bash
# check_test_all_room.sh TEST_ALL_SCRIPT WORK_DIR: scripts/test-all warns up
# front when build/ is short of room, notes a full disk at a failing step,
# says nothing for a disk with room enough, and stays quiet and going when
# df prints nothing it can read. test-all runs from a copy in WORK_DIR with
# a stand-in setup, a cmake that fails (so the run stops at its first
# build step) and a df that answers for a device of each row, in the form it
# is asked (-P columns or the one column --output asks for).
set -euo pipefail
script=$1
work=$2
rm -rf "$work"
mkdir -p "$work/repo/scripts" "$work/stubs"
work=$(cd "$work" && pwd)
cp "$script" "$work/repo/scripts/test-all"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/setup"
printf '#!/bin/sh\necho "cmake: stand-in failure"\nexit 1\n' >"$work/stubs/cmake"
cat >"$work/stubs/df" <<'STUB'
#!/bin/bash
# $KVO_DF: "device|available MiB" or "fail" or "nothing".
case $KVO_DF in
  fail) echo "df: build: Input/output error" >&2; exit 1 ;;
  nothing) exit 0 ;;
esac
dev=${KVO_DF%|*} avail=${KVO_DF#*|}
case " $* " in
  *--output=avail*) printf 'Avail\n%s\n' "$avail" ;;
  *) printf 'Filesystem 1048576-blocks Used Available Capacity Mounted on\n%s 200000 123 %s 1%% /srv\n' \
            "$dev" "$avail" ;;
esac
STUB
chmod +x "$work/repo/scripts/"* "$work/stubs/"*

# Each row: a name, what df answers, and whether the warning and the
# full-disk note show.
rows=(
  "room-enough|/dev/vda|99000|no|no"
  "short-of-room|/dev/vda|3000|warn|no"
  "disk-full|/dev/vda|10|warn|note"
  "device-with-spaces|//server/a share|99000|no|no"
  "no-number|/dev/vda|-|no|no"
  "df-fails|fail||no|no"
  "df-prints-nothing|nothing||no|no"
)
failed=0
for row in "${rows[@]}"; do
  IFS='|' read -r name dev avail warn note <<<"$row"
  answer="$dev|$avail"
  case $dev in fail | nothing) answer=$dev ;; esac
  rc=0
  KVO_DF=$answer PATH="$work/stubs:$PATH" "$work/repo/scripts/test-all" >"$work/out" 2>&1 </dev/null || rc=$?
  problems=""
  [ "$rc" -eq 1 ] || problems+=" status $rc, not 1;"
  grep -q "the build failed" "$work/out" || problems+=" did not reach its first build step;"
  grep -q "expression expected\|syntax error\|command not found" "$work/out" && problems+=" an error of the shell;"
  if [ "$warn" = warn ]; then
    grep -q "test-all: warning: $avail MiB free" "$work/out" || problems+=" no warning;"
  else
    grep -q "warning" "$work/out" && problems+=" a warning;"
  fi
  if [ "$note" = note ]; then
    grep -q "is full ($avail MiB free)" "$work/out" || problems+=" no full-disk note;"
  else
    grep -q "is full" "$work/out" && problems+=" a full-disk note;"
  fi
  rm -rf "$work/repo/build"
  if [ -n "$problems" ]; then
    failed=1
    echo "FAIL $name:$problems"
    sed 's/^/    /' "$work/out" | head -n 12
  else
    echo "ok   $name"
  fi
done
exit $failed
