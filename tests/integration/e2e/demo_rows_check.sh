#!/usr/bin/env bash
# The demo's stand-in run as scripts/demo runs it, checked from its rows.
#
#   demo_rows_check.sh readme  RUN STAGE WORK README DEMO_PROFILE EXAMPLE_PROFILE
#     Every example row in README (an indented line starting "pilot t=" or
#     "pilot released") must be a row of a real run, the time label aside: rows of Eng3_ThrPos come
#     from the levers demo (DEMO_PROFILE), rows with a kvolevers column from
#     the demo of EXAMPLE_PROFILE, rows of Prop1_LeverPos from the propeller
#     gauge, the others from the throttle gauge.
#   demo_rows_check.sh profile RUN STAGE WORK PROFILE KVOLEVERS VARIABLES
#     The demo of a user's PROFILE: the pilot moves exactly the levers named
#     in VARIABLES (comma-separated, in the gauge's order), each over its
#     whole travel; in every row each lever's published value is, to the
#     last bit, what the row's kvolevers column says and what the program
#     KVOLEVERS prints for `convert` of that lever and input.
#
# RUN is the build's Wine command (wine-run, prefix and launcher, joined by
# '|'); STAGE the folder of simhost and the gauges; WORK a folder of this
# test's own in the build tree, made afresh.
set -euo pipefail
mode=$1 run=$2 stage=$3 work=$4
shift 4
IFS='|' read -r -a wine <<<"$run"
fail=0
problem() { echo "FAIL: $*"; fail=1; }

# Runs the demo's stand-in with KVOLevers.ini (if any) beside the gauge, as
# scripts/demo does, in WORK/NAME; its output in WORK/NAME.out.
demo() {
  local name=$1 profile=$2
  shift 2
  local folder=$work/$name
  rm -rf "$folder"
  mkdir -p "$folder"
  cp -r "$stage/." "$folder/"
  [ -n "$profile" ] && cp "$profile" "$folder/KVOLevers.ini"
  local status=0
  (cd "$folder" && "${wine[@]}" simhost.exe --only pipe --no-registry --pilot-seconds 6 --rows-only "$@") \
    >"$work/$name.out" 2>&1 || status=$?
  tr -d '\r' <"$work/$name.out" >"$work/$name.rows"
  echo "--- $name: simhost $* (status $status)"
  cat "$work/$name.rows"
  [ $status -eq 0 ] || problem "$name: simhost ended with status $status"
}

# Rows with the time label left out, which is all that differs between runs.
untimed() { sed -n -e 's/^ *pilot t=[0-9.]*s | /pilot t=* | /p' -e 's/^ *\(pilot released | \)/\1/p' "$@"; }

rm -rf "$work"
mkdir -p "$work"

case $mode in
  readme)
    readme=$1 demo_profile=$2 example_profile=$3
    grep -E '^    pilot (t=[0-9.]+s|released) \| ' "$readme" >"$work/readme-rows" || true
    [ -s "$work/readme-rows" ] || { echo "FAIL: $readme has no example rows"; exit 1; }
    declare -A runs=()
    while IFS= read -r row; do
      case $row in
        *kvolevers=*) runs[example]=1 ;;
        *Eng3_ThrPos=*) runs[levers]=1 ;;
        *Prop1_LeverPos=*) runs[pitch]=1 ;;
        *) runs[thr]=1 ;;
      esac
    done <"$work/readme-rows"
    [ -n "${runs[thr]:-}" ] && demo thr "" --gauge KVOThr.dll --pilot thr
    [ -n "${runs[pitch]:-}" ] && demo pitch "" --gauge KVOPitch.dll --pilot pitch
    [ -n "${runs[levers]:-}" ] && demo levers "$demo_profile" --gauge KVOLevers.dll --pilot levers
    [ -n "${runs[example]:-}" ] && demo example "$example_profile" --gauge KVOLevers.dll --pilot-profile KVOLevers.ini
    cat "$work"/*.rows | untimed >"$work/seen"
    while IFS= read -r row; do
      want=$(printf '%s\n' "$row" | untimed)
      grep -qxF -- "$want" "$work/seen" || problem "README row not in the demo's output: $row"
    done <"$work/readme-rows"
    [ $fail -eq 0 ] && echo "each of the README's $(wc -l <"$work/readme-rows") example rows is in the demo's output"
    ;;

  profile)
    profile=$1 kvolevers=$2 variables=$3
    demo flight "$profile" --gauge KVOLevers.dll --pilot-profile KVOLevers.ini --exact-values
    rows=$work/flight.rows
    IFS=, read -r -a want <<<"$variables"
    # The levers of the first row, in order, are the ones asked for.
    first=$(grep -m1 '^pilot t=' "$rows" || true)
    [ -n "$first" ] || { echo "FAIL: no rows"; exit 1; }
    got=$(printf '%s\n' "$first" | grep -o ' lever[0-9]* axis=[^ ]* sim=[^ ]* [A-Za-z0-9_]*=' |
          sed 's/.* \([A-Za-z0-9_]*\)=$/\1/' | paste -sd, -)
    [ "$got" = "$variables" ] || problem "the rows show the levers $got, not $variables"
    # (After the gauge has stopped, the released row rightly shows none.)
    grep -q '^pilot t=.*not published' "$rows" && problem "a row shows a lever the gauge did not publish"
    # Each lever of each row: its variable, input, value and the checker's.
    grep '^pilot t=' "$rows" | tr '|' '\n' |
      sed -n 's/^ *lever[0-9]* axis=\(-\{0,1\}[0-9]*\) sim=[^ ]* \([A-Za-z0-9_]*\)=\([^ ]*\) kvolevers=\([^ ]*\) *$/\2 \1 \3 \4/p' \
      >"$work/levers"
    [ -s "$work/levers" ] || problem "no lever in the rows shows both values"
    while read -r variable axis value checker; do
      [ "$value" = "$checker" ] || problem "$variable axis=$axis: the gauge published $value, the row's kvolevers $checker"
    done <"$work/levers"
    # The program itself, once for each lever and input the rows show.
    sort -u -k1,2 "$work/levers" >"$work/inputs"
    converted=0
    while read -r variable axis value checker; do
      case $variable in
        Eng*_ThrPos) lever=Throttle${variable:3:1} ;;
        Prop*_LeverPos) lever=Propeller${variable:4:1} ;;
        Mix*_LeverPos) lever=Mixture${variable:3:1} ;;
        *) problem "unknown variable $variable"; continue ;;
      esac
      # A run that ends without a word is a process that never started (seen
      # once under Wine on a loaded machine), not an answer: it is tried again.
      for attempt in 1 2 3; do
        status=0
        printed=$(cd "$work/flight" && "${wine[@]}" "$kvolevers" convert KVOLevers.ini --lever "$lever" --axis "$axis" \
                  </dev/null 2>"$work/convert.err" | tr -d '\r') || status=$?
        [ $status -ne 0 ] && [ -z "$printed" ] && [ ! -s "$work/convert.err" ] || break
        echo "kvolevers convert --lever $lever --axis $axis ended with status $status and no output; again"
      done
      if [ $status -ne 0 ]; then
        problem "kvolevers convert --lever $lever --axis $axis ended with status $status: $printed $(cat "$work/convert.err")"
        continue
      fi
      [ "$printed" = "$value" ] || problem "$lever axis=$axis: the gauge published $value, kvolevers convert prints $printed"
      converted=$((converted + 1))
    done <"$work/inputs"
    # Every lever over its whole travel.
    for variable in "${want[@]}"; do
      for end in -16383 16383; do
        grep -q "^$variable $end " "$work/inputs" || problem "$variable never moved to $end"
      done
    done
    [ $fail -eq 0 ] && echo "the gauge published what kvolevers convert gives, at all $converted inputs of ${#want[@]} levers"
    ;;

  *)
    echo "usage: demo_rows_check.sh readme|profile RUN STAGE WORK ..." >&2
    exit 2
    ;;
esac
exit $fail
