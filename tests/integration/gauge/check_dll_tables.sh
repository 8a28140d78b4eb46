#!/usr/bin/env bash
# check_dll_tables.sh OBJDUMP DLL x86|x64
# A gauge DLL exports exactly ImportTable and Linkage; the x86 one imports the
# six SimBus operations by name from SimBus.dll; everything else it imports
# comes from system DLLs.
set -euo pipefail
objdump=$1; dll=$2; arch=$3
dump=$("$objdump" -p "$dll")
fail() { echo "FAIL $dll: $*" >&2; exit 1; }

exports=$(awk '/\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^[ \t]*\[ *[0-9]+\]/{print $NF; next} on && NF==0 {on=0}' <<<"$dump" | sort -u)
[ "$exports" = $'ImportTable\nLinkage' ] || fail "exports are: $(echo $exports)"

dlls=$(awk '/DLL Name:/{print $3}' <<<"$dump")
system='^(KERNEL32|USER32|ADVAPI32|WS2_32|SHELL32|SHLWAPI|OLE32|msvcrt|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
simbus=$(awk '/DLL Name:/{on=($3=="SimBus.dll"); next} on && /^[ \t]*[0-9a-f]+[ \t]+[0-9]+[ \t]+[^ \t]+/{print $3} on && NF==0{on=0}' <<<"$dump" | sort)
expected=$'SimBus_AddClientEventToNotificationGroup\nSimBus_CallDispatch\nSimBus_Close\nSimBus_MapClientEventToSimEvent\nSimBus_Open\nSimBus_SetNotificationGroupPriority'
for d in $dlls; do
  if [ "$d" = SimBus.dll ]; then
    [ "$arch" = x86 ] || fail "the x64 build imports SimBus.dll"
    continue
  fi
  grep -Eiq "$system" <<<"$d" || fail "imports non-system DLL $d"
done
if [ "$arch" = x86 ]; then
  [ "$simbus" = "$expected" ] || fail "SimBus.dll imports are: $(echo $simbus)"
fi
echo "ok $dll: exports ImportTable Linkage; imports $(echo $dlls)"
