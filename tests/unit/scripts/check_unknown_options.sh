#!/usr/bin/env bash
# check_unknown_options.sh SCRIPTS_DIR WORK_DIR: every script in SCRIPTS_DIR,
# given an unknown option, prints its usage, ends with status 2 and does no
# work. Work is seen through stand-ins, first on PATH, for the tools every
# script's work begins with (package queries, cmake, ctest, spin, ...): each
# call of one is written down, and any call fails the case. Everything the
# check writes stays in WORK_DIR.
set -euo pipefail
scripts=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work/stubs" "$work/cwd"
ran=$work/ran.log
for tool in cmake ctest ninja apt-get sudo dpkg dpkg-query spin gcc g++ clang++ git flock objdump \
            x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$ran" >"$work/stubs/$tool"
  chmod +x "$work/stubs/$tool"
done

# Each row: a script and its arguments. Every script of the folder with one
# unknown option first, then unknown options after valid words.
rows=()
for s in "$scripts"/*; do
  [ -f "$s" ] && [ -x "$s" ] || continue
  rows+=("$(basename "$s") --bogus-option")
done
rows+=(
  "bench --wine --bogus-option"
  "bench --benchmark_filter=Cut --bogus-option"
  "demo --verbose --bogus-option"
  "fuzz --seconds 1 --bogus-option"
  "models --verbose --bogus-option"
  "release --no-setup --bogus-option"
  "run-built --check --bogus-option"
  "soak --cycles 1 --bogus-option"
  "test-all --verbose --bogus-option"
  "wine-prefix start --bogus-option"
  "wine-prefix --bogus-option $work/cwd/prefix"
  "wine-run --bogus-option wine64 program.exe"
  "wine-run $work/cwd/prefix wine64 --bogus-option"
)

failed=0
for row in "${rows[@]}"; do
  read -r -a words <<<"$row"
  name=${words[0]}
  : >"$ran"
  rc=0
  (cd "$work/cwd" && PATH="$work/stubs:$PATH" "$scripts/$name" "${words[@]:1}") >"$work/out" 2>&1 </dev/null || rc=$?
  problems=""
  [ "$rc" -eq 2 ] || problems+=" status $rc, not 2;"
  grep -qi "usage: scripts/$name" "$work/out" || problems+=" no usage;"
  [ -s "$ran" ] && problems+=" did work first ($(tr '\n' ',' <"$ran"));"
  [ -z "$(ls -A "$work/cwd")" ] || problems+=" left $(ls -A "$work/cwd" | tr '\n' ' ')in its folder;"
  rm -rf "$work/cwd" && mkdir "$work/cwd"
  if [ -n "$problems" ]; then
    failed=1
    echo "FAIL scripts/$row:$problems"
    sed 's/^/    /' "$work/out" | head -n 8
  else
    echo "ok   scripts/$row"
  fi
done
exit $failed
