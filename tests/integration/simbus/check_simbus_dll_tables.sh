#!/usr/bin/env bash
# check_simbus_dll_tables.sh OBJDUMP SimBus.dll
# Our SimBus.dll exports exactly the six operations, under their undecorated
# names, and imports from system DLLs only.
set -euo pipefail
objdump=$1; dll=$2
dump=$("$objdump" -p "$dll")
fail() { echo "FAIL $dll: $*" >&2; exit 1; }

exports=$(awk '/\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^[ \t]*\[ *[0-9]+\]/{print $NF; next} on && NF==0 {on=0}' <<<"$dump" | sort)
expected=$'SimBus_AddClientEventToNotificationGroup\nSimBus_CallDispatch\nSimBus_Close\nSimBus_MapClientEventToSimEvent\nSimBus_Open\nSimBus_SetNotificationGroupPriority'
[ "$exports" = "$expected" ] || fail "exports are: $(echo $exports)"

dlls=$(awk '/DLL Name:/{print $3}' <<<"$dump")
[ -n "$dlls" ] || fail "no import table found"
system='^(KERNEL32|USER32|ADVAPI32|WS2_32|SHELL32|SHLWAPI|OLE32|msvcrt|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
for d in $dlls; do
  grep -Eiq "$system" <<<"$d" || fail "imports non-system DLL $d"
done
echo "ok $dll: exports $(echo $exports); imports $(echo $dlls)"
