#!/usr/bin/env bash
# check_wine_share.sh WINE_SHARE_SCRIPT WORK_DIR: scripts/wine-share links
# the large files of a prefix to one kept copy each, and only those: not the
# user's folders, not small files, nothing through a symbolic link, nothing
# of a folder it did not make; it heals a kept copy from an older Wine and a
# file Wine replaced, and two starts at once both end up sharing. The
# prefixes here are stand-ins (the layout and markers wine-prefix leaves),
# so no Wine runs. Everything stays in WORK_DIR.
set -euo pipefail
script=$(readlink -f "$1")
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

big() { mkdir -p "$(dirname "$2")"; head -c 70000 /dev/zero | tr '\0' "$1" >"$2"; }
# A stand-in prefix: Wine's large files, a user's large file, a small file,
# and links to a folder and a file outside it.
make_prefix() {
  local p=$1
  mkdir -p "$p"
  : >"$p/.kvo-ready"
  big a "$p/drive_c/windows/system32/a.dll"
  big b "$p/drive_c/windows/system32/b.dll"
  big c "$p/drive_c/Program Files/x y/big file.exe"
  big u "$p/drive_c/users/me/Documents/mine.bin"
  echo small >"$p/drive_c/windows/win.ini"
  ln -s "$work/outside" "$p/drive_c/windows/linked-folder"
  ln -s "$work/outside/own.dll" "$p/drive_c/windows/linked.dll"
}
wine_files=("windows/system32/a.dll" "windows/system32/b.dll" "Program Files/x y/big file.exe")

failed=0
problems=""
# Every Wine file of prefix $1 is the kept one in $2, with the bytes it had.
expect_shared() {
  local rel
  for rel in "${wine_files[@]}"; do
    [ "$1/drive_c/$rel" -ef "$2/$rel" ] || problems+=" $rel of $(basename "$1") not shared;"
  done
  cmp -s "$1/drive_c/windows/system32/a.dll" <(head -c 70000 /dev/zero | tr '\0' a) ||
    problems+=" a.dll of $(basename "$1") changed;"
}
# Nothing but Wine's files reached the shared folder $2, nothing of $1 else was linked.
expect_only_wine_files() {
  local listed
  listed=$(cd "$2" && find . -type f | sort | tr '\n' '|')
  [ "$listed" = "./Program Files/x y/big file.exe|./windows/system32/a.dll|./windows/system32/b.dll|" ] ||
    problems+=" the shared folder holds ${listed:-nothing};"
  [ "$(stat -c %h "$1/drive_c/users/me/Documents/mine.bin")" = 1 ] || problems+=" the user's file was linked;"
  [ "$(stat -c %h "$work/outside/own.dll")" = 1 ] || problems+=" a file outside the prefix was linked;"
  [ "$(stat -c %h "$work/outside/elsewhere.dll")" = 1 ] || problems+=" a file through a linked folder was linked;"
}
report() {
  if [ -n "$problems" ]; then
    failed=1
    echo "FAIL $1:$problems"
    sed 's/^/    /' "$work/out"
  else
    echo "ok   $1"
  fi
  problems=""
}
run() { rc=0; "$script" "$@" >"$work/out" 2>&1 </dev/null || rc=$?; }
fresh() {
  rm -rf "$work/case" "$work/outside"
  mkdir -p "$work/case"
  big o "$work/outside/own.dll"
  big e "$work/outside/elsewhere.dll"
}

# Two prefixes, one after the other.
fresh
make_prefix "$work/case/p1"; make_prefix "$work/case/p2"
run "$work/case/p1" "$work/case/shared"; [ $rc -eq 0 ] || problems+=" status $rc;"
run "$work/case/p2" "$work/case/shared"; [ $rc -eq 0 ] || problems+=" status $rc;"
expect_shared "$work/case/p1" "$work/case/shared"
expect_shared "$work/case/p2" "$work/case/shared"
expect_only_wine_files "$work/case/p1" "$work/case/shared"
report "two prefixes share one copy"

# Relative paths, with spaces, from another folder.
fresh
make_prefix "$work/case/the prefix"
rc=0; (cd "$work/case" && "$script" "the prefix" "the shared") >"$work/out" 2>&1 || rc=$?
[ $rc -eq 0 ] || problems+=" status $rc;"
expect_shared "$work/case/the prefix" "$work/case/the shared"
report "relative paths with spaces"

# A kept copy from an older Wine, and a file Wine replaced since the last start.
fresh
make_prefix "$work/case/p1"
big z "$work/case/shared/windows/system32/a.dll"
run "$work/case/p1" "$work/case/shared"
big b "$work/case/p1/drive_c/windows/system32/b.new" && mv "$work/case/p1/drive_c/windows/system32/b.new" \
  "$work/case/p1/drive_c/windows/system32/b.dll"
run "$work/case/p1" "$work/case/shared"; [ $rc -eq 0 ] || problems+=" status $rc;"
expect_shared "$work/case/p1" "$work/case/shared"
report "an older kept copy and a replaced file heal"

# Another start keeps its copies while this one is between its look and
# its link (the stand-in for mkdir lets it in once, there).
fresh
make_prefix "$work/case/p1"; make_prefix "$work/case/p2"
mkdir -p "$work/stubs"
cat >"$work/stubs/mkdir" <<STUB
#!/bin/sh
/bin/mkdir "\$@"
[ -f "$work/race" ] && [ "\$*" != "-p $work/case/shared" ] || exit 0
rm -f "$work/race"
for rel in "${wine_files[0]}" "${wine_files[1]}" "${wine_files[2]}"; do
  /bin/mkdir -p "\$(dirname "$work/case/shared/\$rel")"
  [ -e "$work/case/shared/\$rel" ] || /bin/ln "$work/case/p2/drive_c/\$rel" "$work/case/shared/\$rel"
done
STUB
chmod +x "$work/stubs/mkdir"
/bin/mkdir -p "$work/case/shared"
: >"$work/race"
rc=0; PATH="$work/stubs:$PATH" "$script" "$work/case/p1" "$work/case/shared" >"$work/out" 2>&1 || rc=$?
[ $rc -eq 0 ] || problems+=" status $rc;"
[ ! -e "$work/race" ] || problems+=" the other start never came in;"
expect_shared "$work/case/p1" "$work/case/shared"
expect_shared "$work/case/p2" "$work/case/shared"
report "two starts at once both share"

# A folder it did not make, and wrong arguments.
fresh
make_prefix "$work/case/users-own"
rm "$work/case/users-own/.kvo-ready"
run "$work/case/users-own" "$work/case/shared"
[ $rc -eq 1 ] || problems+=" status $rc, not 1;"
grep -q refusing "$work/out" || problems+=" no message saying it refuses;"
[ ! -e "$work/case/shared" ] || problems+=" made the shared folder;"
[ "$(stat -c %h "$work/case/users-own/drive_c/windows/system32/a.dll")" = 1 ] || problems+=" linked its files;"
report "a folder it did not make is refused"
for args in "" "$work/case/p1" "$work/case/p1 $work/case/shared extra" "$work/case/p1 -x"; do
  read -r -a words <<<"$args"
  run "${words[@]}"
  [ $rc -eq 2 ] || problems+=" status $rc, not 2;"
  grep -q "usage: scripts/wine-share" "$work/out" || problems+=" no usage;"
  report "arguments: ${args:-none}"
done
exit $failed
