#!/usr/bin/env bash
# kvolevers monitor against the simulator stand-in over loopback TCP.
#
#   monitor_check.sh RUN SIMHOST KVOLEVERS PROFILE WORK PREFIX
#
# RUN is the build's Wine command (wine-run, prefix and launcher, joined by
# '|'); SIMHOST and KVOLEVERS the two programs; PROFILE a lever profile of
# three throttles; WORK a folder of this test's own in the build tree, made
# afresh; PREFIX the Wine prefix (in the build tree), whose users' temporary
# folders take the monitor's private configuration folders, which must be
# gone again.
#
# 1. With --profile and --csv: the stand-in sees the open, then each event of
#    the profile mapped and put maskable into group 0, in the gauge's order,
#    then the priority; every pilot move is masked and reaches the monitor;
#    each CSV row's per cent is what `kvolevers convert` prints for that
#    lever and input; after --count the link ends from the monitor's side
#    and the simulator applies the next move itself.
# 2. Without a profile, plain lines on standard output: the two throttles
#    and the three events KVOLevers holds without a profile.
# 3. A command line it cannot use: status 2 and the reason, nothing started.
set -euo pipefail
run=$1 simhost=$2 kvolevers=$3 profile=$4 work=$5 prefix=$6
IFS='|' read -r -a wine <<<"$run"
fail=0
problem() { echo "FAIL: $*"; fail=1; }
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Starts the stand-in on a port of the system's choosing with SCRIPT; sets
# port and sim_pid.
start_sim() {
  local name=$1
  "${wine[@]}" "$simhost" --only ipv4 --no-registry --no-window --seconds 120 --script "$name.script" \
    >"$name.sim" 2>&1 &
  sim_pid=$!
  port=""
  for _ in $(seq 600); do
    port=$(sed -n 's/^listening ipv4 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$name.sim" | tr -d '\r')
    [ -n "$port" ] && return 0
    kill -0 $sim_pid 2>/dev/null || break
    sleep 0.1
  done
  cat "$name.sim"
  problem "$name: the stand-in did not start listening"
  return 1
}

finish_sim() {
  local name=$1 status=0
  wait $sim_pid || status=$?
  tr -d '\r' <"$name.sim" >"$name.log"
  echo "--- $name: the stand-in's lines (status $status)"
  cat "$name.log"
  [ $status -eq 0 ] || problem "$name: the stand-in ended with status $status (a wait of its script failed)"
}

leftovers() { find "$prefix/drive_c/users" -maxdepth 3 -name 'kvolevers-monitor-*' 2>/dev/null | wc -l; }
before=$(leftovers)

# --- 1. with the profile
moves=(AXIS_THROTTLE1_SET:-16383 AXIS_THROTTLE1_SET:-9000 AXIS_THROTTLE1_SET:0 AXIS_THROTTLE1_SET:16383
       AXIS_THROTTLE2_SET:-12000 AXIS_THROTTLE2_SET:-11500 AXIS_THROTTLE2_SET:13000 AXIS_THROTTLE2_SET:16383
       AXIS_THROTTLE3_SET:-16383 AXIS_THROTTLE3_SET:4000 AXIS_THROTTLE_SET:8192)
{
  echo "wait-connections 1 60000"
  echo "wait-masked AXIS_THROTTLE3_SET 60000"
  for m in "${moves[@]}"; do echo "move ${m%%:*} ${m##*:}"; done
  echo "wait-end 1 60000"
  echo "connections"
  echo "wait-unmasked AXIS_THROTTLE1_SET 60000"
  echo "move AXIS_THROTTLE1_SET 4096"
  echo "quit"
} >profile.script
cp "$profile" levers.ini
start_sim profile
status=0
"${wine[@]}" "$kvolevers" monitor --connect "127.0.0.1:$port" --profile levers.ini --csv levers.csv \
  --count ${#moves[@]} </dev/null >profile.out 2>profile.err || status=$?
finish_sim profile
echo "--- the monitor (status $status)"
tr -d '\r' <profile.err
[ $status -eq 0 ] || problem "the monitor ended with status $status"

# The requests as the gauge makes them for this profile: its events, each
# mapped and at once added maskable to group 0, then the priority.
held=$(cd "$work" && "${wine[@]}" "$kvolevers" check levers.ini </dev/null | tr -d '\r' |
       sed -n 's/^  \([0-9]*\) \(AXIS_[A-Z0-9_]*\): .*/\1 \2/p')
[ -n "$held" ] || problem "kvolevers check lists no events for the profile"
{
  echo "request 1 open name=kvolevers monitor send=1"
  send=2
  while read -r id event; do
    echo "request 1 map event=$id name=$event send=$send"
    echo "request 1 group group=0 event=$id maskable=1 send=$((send + 1))"
    send=$((send + 2))
  done <<<"$held"
  echo "request 1 priority group=0 priority=10000000 send=$send"
} >requests.want
grep '^request ' profile.log >requests.got || true
diff requests.want requests.got >/dev/null || { problem "the monitor's requests differ from the gauge's:"; diff requests.want requests.got || true; }

# Every move masked and sent to the monitor, none applied while it ran.
for m in "${moves[@]}"; do
  grep -q "^move ${m%%:*} ${m##*:} masked" profile.log || problem "move $m was not masked"
done
[ "$(grep -c '^event 1 group=0 event=[0-9]* data=[-0-9]* masking$' profile.log)" -eq ${#moves[@]} ] ||
  problem "the stand-in did not send one event record per move"
# After --count: the monitor closed the link, the simulator has the lever back.
grep -q '^disconnect 1 peer-closed$' profile.log || problem "the link did not end from the monitor's side"
grep -q '^connection 1 ipv4 link=1 name=kvolevers monitor requests=.* ended=peer-closed' profile.log ||
  problem "the stand-in's record of the connection does not show its close"
grep -q '^move AXIS_THROTTLE1_SET 4096 applied position=4096$' profile.log ||
  problem "after the monitor stopped, the simulator did not apply the lever itself"
grep -q 'the simulator has its levers back' profile.err || problem "the monitor did not say it closed the link"

# The CSV: its header, one row per lever each move moved (the last moves all
# three), and each per cent what kvolevers convert prints.
tr -d '\r' <levers.csv >levers.rows
echo "--- levers.csv"
cat levers.rows
[ "$(head -1 levers.rows)" = "time,lever,axis,percent" ] || problem "the CSV's header is $(head -1 levers.rows)"
[ "$(tail -n +2 levers.rows | wc -l)" -eq $((${#moves[@]} + 2)) ] || problem "the CSV has not one row per lever moved"
want_rows=""
for m in "${moves[@]}"; do
  event=${m%%:*} value=${m##*:}
  case $event in
    AXIS_THROTTLE_SET) levers="Throttle1 Throttle2 Throttle3" ;;
    *) n=${event#AXIS_THROTTLE}; levers="Throttle${n%_SET}" ;;
  esac
  for lever in $levers; do want_rows+="$lever,$value"$'\n'; done
done
got_rows=$(tail -n +2 levers.rows | cut -d, -f2,3)
[ "$got_rows" = "${want_rows%$'\n'}" ] || { problem "the CSV's levers and inputs are not the moves':"; echo "$want_rows"; }
converted=0
while IFS=, read -r time lever axis percent; do
  [[ $time =~ ^[0-9]+\.[0-9]{3}$ ]] || problem "row time $time is not seconds with three decimals"
  printed=$("${wine[@]}" "$kvolevers" convert levers.ini --lever "$lever" --axis "$axis" </dev/null 2>/dev/null | tr -d '\r')
  [ "$printed" = "$percent" ] || problem "$lever axis=$axis: the monitor recorded $percent, kvolevers convert prints $printed"
  converted=$((converted + 1))
done < <(tail -n +2 levers.rows)
# Without a terminal, the same changes as plain lines.
tr -d '\r' <profile.out | sed 's/^[0-9.]* \([A-Za-z0-9]*\) axis=\([-0-9]*\) percent=\(.*\)$/\1,\2,\3/' >profile.plain
[ "$(cat profile.plain)" = "$(tail -n +2 levers.rows | cut -d, -f2-)" ] ||
  problem "the plain lines are not the CSV's changes: $(cat profile.out)"

# --- 2. without a profile: the two throttles and three events
{
  echo "wait-connections 1 60000"
  echo "wait-masked AXIS_THROTTLE2_SET 60000"
  echo "move AXIS_THROTTLE_SET -8192"
  echo "move AXIS_THROTTLE2_SET 8192"
  echo "wait-end 1 60000"
  echo "quit"
} >plain.script
start_sim plain
status=0
"${wine[@]}" "$kvolevers" monitor --connect "127.0.0.1:$port" --count 2 </dev/null >plain.out 2>plain.err || status=$?
finish_sim plain
[ $status -eq 0 ] || problem "without a profile the monitor ended with status $status: $(cat plain.err)"
grep '^request 1 map ' plain.log | sed 's/ send=.*//' >plain.maps
printf 'request 1 map event=0 name=AXIS_THROTTLE_SET\nrequest 1 map event=1 name=AXIS_THROTTLE1_SET\nrequest 1 map event=2 name=AXIS_THROTTLE2_SET\n' |
  diff - plain.maps >/dev/null || problem "without a profile the events held are $(cat plain.maps)"
tr -d '\r' <plain.out | sed 's/^[0-9.]* //' >plain.lines
printf 'Throttle1 axis=-8192 percent=24.998474027955805\nThrottle2 axis=-8192 percent=24.998474027955805\nThrottle2 axis=8192 percent=75.00152597204419\n' |
  diff - plain.lines || problem "without a profile the lines are not the two-lever gauges' per cent"
grep -q '^disconnect 1 peer-closed$' plain.log || problem "without a profile the link did not end from the monitor's side"

# --- 3. command lines it cannot use
while IFS='|' read -r args reason; do
  read -r -a words <<<"$args"
  status=0
  said=$("${wine[@]}" "$kvolevers" monitor "${words[@]}" </dev/null 2>&1 >/dev/null | tr -d '\r') || status=$?
  [ $status -eq 2 ] || problem "monitor $args: status $status, not 2"
  grep -qF -- "$reason" <<<"$said" || problem "monitor $args: no \"$reason\" in: $said"
done <<'CASES'
--count 3|monitor needs --connect HOST:PORT
--connect 127.0.0.1:99999|the port must be a number from 1 to 65535
--connect ::1:500|an IPv6 address goes in brackets
--connect sim/host:500|the host must be an IPv4 address or a host name
--connect 127.0.0.1:500 --verbose|unknown option --verbose for monitor
--connect 127.0.0.1:500 --profile missing.ini|missing.ini
CASES

after=$(leftovers)
[ "$after" -eq "$before" ] || problem "the monitor left $((after - before)) private folders in the prefix's temporary folders"
[ $fail -eq 0 ] && echo "the monitor held the gauge's events, recorded what kvolevers convert gives at all $converted rows, and closed"
exit $fail
