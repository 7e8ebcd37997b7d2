#!/usr/bin/env bash
# Usage: install_test.sh <build dir>
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/ostrel-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb | head -n1)
[ -f "$deb" ] || { echo "no package built"; exit 1; }

# The package depends only on Debian's runtime libraries.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libcurl4 libleveldb libre2; do
  grep -q "$lib" <<<"$depends" || { echo "missing dependency on $lib"; exit 1; }
done

dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/ostrel usr/bin/zelvaned usr/share/man/man1/ostrel.1 usr/share/man/man1/zelvaned.1; do
  [ -e "$work/root/$f" ] || { echo "the package lacks $f"; exit 1; }
done

# The installed command prints its usage and exits 1 without a task file.
mkdir -p "$work/home"
status=0
HOME="$work/home" "$work/root/usr/bin/ostrel" >"$work/usage" 2>&1 || status=$?
[ "$status" -eq 1 ] || { echo "ostrel exited $status"; cat "$work/usage"; exit 1; }
grep -q "Usage: ostrel \[--check-exist\] <SyncTaskFile>" "$work/usage" || { cat "$work/usage"; exit 1; }

# And syncs a directory.
mkdir -p "$work/src/a" "$work/dst"
echo hello >"$work/src/a/b.txt"
printf '{"src": "%s", "dest": "%s"}' "$work/src" "$work/dst" >"$work/task.json"
HOME="$work/home" "$work/root/usr/bin/ostrel" "$work/task.json" >/dev/null 2>"$work/log" || { cat "$work/log"; exit 1; }
cmp "$work/src/a/b.txt" "$work/dst/a/b.txt"
echo "package OK: $(basename "$deb")"
