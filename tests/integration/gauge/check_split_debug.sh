#!/usr/bin/env bash
# check_split_debug.sh OBJDUMP FILE
# A shipped gauge (or program) carries no debug information and no symbol
# table of its own; its debug link names FILE.debug, which sits beside it,
# holds the DWARF sections, and matches the CRC the link recorded (a stale
# .debug would not).
set -euo pipefail
objdump=$1; dll=$2
fail() { echo "FAIL $dll: $*" >&2; exit 1; }
debug=$dll.debug
[ -f "$debug" ] || fail "no $debug beside it"

sections=$("$objdump" -h "$dll")
if grep -Eq '[[:space:]]\.(debug_|zdebug_)' <<<"$sections"; then
  fail "still has debug sections: $(grep -Eo '\.z?debug_[a-z_]+' <<<"$sections" | tr '\n' ' ')"
fi
grep -q '\.gnu_debuglink' <<<"$sections" || fail "no .gnu_debuglink section"
# Only the import stubs' symbols may stay (objcopy counts them as needed);
# none of the code's, which the .debug file keeps.
text=$(awk '$2 == ".text" {print $1 + 1}' <<<"$sections")
[ -n "$text" ] || fail "no .text section"
code_symbols() { "$objdump" -t "$1" | grep -c "(sec *$text)" || true; }
[ "$(code_symbols "$dll")" = 0 ] || fail "still has $(code_symbols "$dll") symbols in .text"
[ "$(code_symbols "$debug")" -gt 0 ] || fail "$debug keeps no symbols of .text"
grep -Eq '[[:space:]]\.debug_info' <<<"$("$objdump" -h "$debug")" || fail "$debug holds no .debug_info"

# The link: the file name, NUL padding to 4 bytes, then the CRC-32 of the
# debug file, little-endian.
link=$("$objdump" -s -j .gnu_debuglink "$dll" | awk '/^ [0-9a-f]+ /{for (i = 2; i <= 5 && i <= NF; i++) if ($i ~ /^[0-9a-f]+$/) printf "%s", $i}')
name_hex=$(printf '%s' "$(basename "$debug")" | od -An -tx1 | tr -d ' \n')
[ "${link:0:${#name_hex}}" = "$name_hex" ] || fail "debug link does not name $(basename "$debug")"
# gzip's trailer is the same CRC-32, little-endian too, and gzip is everywhere.
crc=$(gzip -c "$debug" | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')
[ "${link: -8}" = "$crc" ] || fail "debug link CRC ${link: -8}, $debug has $crc"
echo "ok $dll: stripped, linked to $(basename "$debug") (crc $crc, little-endian)"
