#!/usr/bin/env bash
# check_wine_prefix_refuses.sh WINE_PREFIX_SCRIPT WORK_DIR: "start" on a
# folder that holds anything and is not a prefix the script made must fail
# with a clear message and leave every file as it was; so must a PREFIX that
# names a file. Everything stays in WORK_DIR.
set -euo pipefail
script=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

# Each case: a name, and what the folder holds (paths relative to it; a
# path ending in / is a folder).
cases=(
  "a-file notes.txt"
  "a-hidden-file .profile"
  "a-user-prefix system.reg user.reg drive_c/users/someone/Documents/letter.txt dosdevices/"
  "an-old-marker-only .update-timestamp drive_c/"
  "a-server-folder-only .kvo-tmp/wine-abcdef/"
)

failed=0
check() {
  local name=$1 target=$2 before=$3 rc=$4 out=$5 problems=""
  [ "$rc" -ne 0 ] || problems+=" status 0;"
  grep -q "refusing" <<<"$out" || problems+=" no message saying it refuses;"
  [ "$(cd "$work" && find "$target" -printf '%p %s\n' 2>/dev/null | sort)" = "$before" ] ||
    problems+=" its files changed;"
  if [ -n "$problems" ]; then
    failed=1
    echo "FAIL $name:$problems"
    sed 's/^/    /' <<<"$out"
  else
    echo "ok   $name"
  fi
}
for c in "${cases[@]}"; do
  read -r -a words <<<"$c"
  name=${words[0]}
  dir=$work/$name
  mkdir -p "$dir"
  for p in "${words[@]:1}"; do
    case $p in
      */) mkdir -p "$dir/$p" ;;
      *) mkdir -p "$(dirname "$dir/$p")"; echo "the user's own $p" >"$dir/$p" ;;
    esac
  done
  before=$(cd "$work" && find "$name" -printf '%p %s\n' | sort)
  rc=0
  out=$("$script" start "$dir" 2>&1 </dev/null) || rc=$?
  check "$name" "$name" "$before" "$rc" "$out"
done
# A PREFIX that is a file.
echo "the user's own file" >"$work/a-plain-file"
before=$(cd "$work" && find a-plain-file -printf '%p %s\n' | sort)
rc=0
out=$("$script" start "$work/a-plain-file" 2>&1 </dev/null) || rc=$?
check a-plain-file a-plain-file "$before" "$rc" "$out"
exit $failed
