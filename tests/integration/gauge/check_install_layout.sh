#!/usr/bin/env bash
# check_install_layout.sh CMAKE BUILD WORK ARCH VERSION: installs the build
# (cmake --install) into WORK/all and, component gauges alone, into
# WORK/gauges, as scripts/release does, and fails unless exactly the files a
# user's folder must hold are there: the three gauges in ARCH/ (x86 or x64),
# kvolevers.exe from the x64 build, the .debug files of both only in the full
# install, and the user's page (its version filled in), the changelog, the
# licence and the example profile.
set -euo pipefail
cmake=$1 build=$2 work=$3 arch=$4 version=$5
fail=0
rm -rf "$work"
mkdir -p "$work"
dlls=("$arch/KVOThr.dll" "$arch/KVOPitch.dll" "$arch/KVOLevers.dll")
others=(INSTALL.md CHANGELOG.md LICENSE KVOLevers.example.ini)
[ "$arch" = x64 ] && others+=(kvolevers.exe)
for part in all gauges; do
  component=()
  [ $part = gauges ] && component=(--component gauges)
  "$cmake" --install "$build" --prefix "$work/$part" "${component[@]}" >"$work/$part.log"
  expected=("${dlls[@]}" "${others[@]}")
  if [ $part = all ]; then
    for d in "${dlls[@]}"; do expected+=("$d.debug"); done
    [ "$arch" = x64 ] && expected+=(kvolevers.exe.debug)
  fi
  want=$(printf '%s\n' "${expected[@]}" | sort)
  got=$(cd "$work/$part" && find . -type f | sed 's|^\./||' | sort)
  if [ "$got" != "$want" ]; then
    echo "FAIL: the $part install differs from a user's folder (< expected, > installed):"
    diff <(echo "$want") <(echo "$got") || true
    fail=1
  fi
done
page=$work/gauges/INSTALL.md
if [ -f "$page" ]; then
  grep -q "^# Installing KVO Gauges $version\$" "$page" || { echo "FAIL: INSTALL.md does not name version $version"; fail=1; }
  ! grep -n '@[A-Z_]*@' "$page" || { echo "FAIL: INSTALL.md keeps a placeholder"; fail=1; }
fi
head -1 "$work/gauges/LICENSE" 2>/dev/null | grep -qx 'MIT License' || { echo "FAIL: LICENSE is not the MIT licence"; fail=1; }
[ $fail -eq 0 ] && echo "the $arch install holds exactly a user's folder"
exit $fail
