#!/usr/bin/env bash
# check_prefix_shares_files.sh PREFIX SHARED: every large file Wine put into
# the prefix (above 64 KiB, outside the user's folders) is one file with its
# copy in SHARED, so that the build trees' prefixes hold Wine's 1.3 GB once.
# A SHARED on another file system cannot hold links: nothing to check then.
set -euo pipefail
prefix=$(readlink -f "$1")
shared=$(readlink -f "$2")
[ -d "$shared" ] || { echo "no shared folder $shared"; exit 1; }
if [ "$(stat -c %d "$prefix")" != "$(stat -c %d "$shared")" ]; then
  echo "$shared is on another file system than $prefix: each prefix keeps its own copy"
  exit 0
fi
files=0
bad=0
while IFS= read -r -d '' file; do
  files=$((files + 1))
  rel=${file#"$prefix"/drive_c/}
  if ! [ "$file" -ef "$shared/$rel" ]; then
    bad=$((bad + 1))
    [ $bad -le 10 ] && echo "not shared: drive_c/$rel"
  fi
done < <(find "$prefix/drive_c" -path "$prefix/drive_c/users" -prune -o -type f -size +64k -print0)
[ $files -gt 100 ] || { echo "only $files large files in $prefix/drive_c: not a whole prefix"; exit 1; }
[ $bad -eq 0 ] || { echo "$bad of $files large files are not shared with $shared"; exit 1; }
echo "all $files large files of $prefix are shared with $shared"
