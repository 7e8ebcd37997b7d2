#!/usr/bin/env bash
# Times ostrel against rsync -a (and rclone when installed) on local trees and
# prints the results side by side:
#   - a no-op re-sync of 100,000 small files (nothing changed since the last run),
#   - a first sync of 10,000 files of 4 KiB into an empty directory,
#   - the peak resident memory of ostrel in both runs.
# Each time is the median of REPEAT runs.
#
# Usage: bench/local/run.sh [path/to/ostrel]
# Environment: WORK (scratch directory, default a new one under /tmp),
# NOOP_FILES (100000), FIRST_FILES (10000), REPEAT (3), RCLONE (1 to include
# rclone when it is installed, 0 to leave it out).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
ostrel=${1:-$root/build/bin/ostrel}
noopFiles=${NOOP_FILES:-100000}
firstFiles=${FIRST_FILES:-10000}
repeat=${REPEAT:-3}
useRclone=${RCLONE:-1}

for tool in "$ostrel" rsync /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install rsync time python3)" >&2; exit 1; }
done
if [ "$useRclone" = 1 ] && ! command -v rclone >/dev/null; then useRclone=0; fi

ownWork=0
if [ -z "${WORK:-}" ]; then
  WORK=$(mktemp -d /tmp/ostrel-bench.XXXXXX)
  ownWork=1
fi
cleanup() { if [ "$ownWork" = 1 ]; then rm -rf "$WORK"; fi; }
trap cleanup EXIT

# gen DIR COUNT SIZE: COUNT files of SIZE bytes, 100 to a directory.
gen() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body = (b"0123456789abcdef" * (size // 16 + 1))[:size]
for i in range(count):
    d = os.path.join(root, "d%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%03d.dat" % (i % 100)), "wb") as f:
        f.write(body)
PY
}

# timed OUT CMD...: runs CMD, appends "<seconds> <peak KiB>" to OUT.
timed() {
  local out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$WORK/time.tmp" "$@" >/dev/null 2>>"$WORK/log"
  cat "$WORK/time.tmp" >>"$out"
}

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
peak() { awk '{if ($2 > m) m = $2} END {printf "%.1f", m / 1024}' "$1"; }

# ostrel reads its task from a file and keeps its state under $HOME/.ostrel.
task() {
  printf '{"src": "%s", "dest": "%s", "debug_level": 1}\n' "$1" "$2" >"$WORK/task-$3.json"
  echo "$WORK/task-$3.json"
}
runOstrel() { HOME="$WORK/home-$1" "$ostrel" "$2"; }

countFiles() { find "$1" -type f | wc -l; }
check() {
  local want got
  want=$(countFiles "$1")
  got=$(countFiles "$2")
  if [ "$want" != "$got" ]; then echo "$3: $got of $want files arrived" >&2; exit 1; fi
}

echo "Generating $noopFiles small files and $firstFiles files of 4 KiB in $WORK ..." >&2
gen "$WORK/small" "$noopFiles" 64
gen "$WORK/four" "$firstFiles" 4096

echo "No-op re-sync of $noopFiles files ..." >&2
mkdir -p "$WORK/o-small" "$WORK/r-small" "$WORK/c-small" "$WORK/home-small"
t=$(task "$WORK/small" "$WORK/o-small" small)
runOstrel small "$t" >/dev/null 2>>"$WORK/log"
check "$WORK/small" "$WORK/o-small" ostrel
rsync -a "$WORK/small/" "$WORK/r-small/"
if [ "$useRclone" = 1 ]; then RCLONE_CONFIG=/dev/null rclone sync "$WORK/small" "$WORK/c-small" 2>>"$WORK/log"; fi
sync
for _ in $(seq "$repeat"); do
  timed "$WORK/noop.ostrel" env HOME="$WORK/home-small" "$ostrel" "$t"
  timed "$WORK/noop.rsync" rsync -a "$WORK/small/" "$WORK/r-small/"
  if [ "$useRclone" = 1 ]; then timed "$WORK/noop.rclone" env RCLONE_CONFIG=/dev/null rclone sync "$WORK/small" "$WORK/c-small"; fi
done

echo "First sync of $firstFiles files of 4 KiB ..." >&2
# Fresh destinations for every run, none deleted until the end, and a sync(1)
# before each timed command: writing back or discarding what an earlier
# command left must not be charged to the next one. The order of the tools
# alternates between runs.
firstOstrel() {
  mkdir -p "$WORK/o-four-$1" "$WORK/home-four-$1"
  t=$(task "$WORK/four" "$WORK/o-four-$1" "four-$1")
  sync
  timed "$WORK/first.ostrel" env HOME="$WORK/home-four-$1" "$ostrel" "$t"
  check "$WORK/four" "$WORK/o-four-$1" ostrel
}
firstRsync() {
  mkdir -p "$WORK/r-four-$1"
  sync
  timed "$WORK/first.rsync" rsync -a "$WORK/four/" "$WORK/r-four-$1/"
}
firstRclone() {
  if [ "$useRclone" = 1 ]; then
    mkdir -p "$WORK/c-four-$1"
    sync
    timed "$WORK/first.rclone" env RCLONE_CONFIG=/dev/null rclone sync "$WORK/four" "$WORK/c-four-$1"
  fi
}
for i in $(seq "$repeat"); do
  if [ $((i % 2)) = 1 ]; then
    firstOstrel "$i"; firstRsync "$i"; firstRclone "$i"
  else
    firstRclone "$i"; firstRsync "$i"; firstOstrel "$i"
  fi
done

col() { if [ -f "$1" ]; then median <"$1"; else echo "-"; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }

nO=$(col "$WORK/noop.ostrel"); nR=$(col "$WORK/noop.rsync"); nC=$(col "$WORK/noop.rclone")
fO=$(col "$WORK/first.ostrel"); fR=$(col "$WORK/first.rsync"); fC=$(col "$WORK/first.rclone")

echo
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); median of $repeat runs, seconds"
printf '%-36s %9s %9s %9s %14s %14s  %s\n' "case" "ostrel" "rsync -a" "rclone" "ostrel/rsync" "ostrel/rclone" "target"
printf '%-36s %9s %9s %9s %14s %14s  %s\n' "no-op re-sync, $noopFiles files" "$nO" "$nR" "$nC" \
  "$(ratio "$nO" "$nR")" "$(ratio "$nO" "$nC")" "ostrel/rsync <= 0.5"
printf '%-36s %9s %9s %9s %14s %14s  %s\n' "first sync, $firstFiles x 4 KiB" "$fO" "$fR" "$fC" \
  "$(ratio "$fO" "$fR")" "$(ratio "$fO" "$fC")" "ostrel/rsync <= 1.0"
printf '%-36s %9s %9s %9s %14s %14s  %s\n' "ostrel peak RSS (MiB), no-op re-sync" "$(peak "$WORK/noop.ostrel")" "" "" "" "" "< 64 MiB"
printf '%-36s %9s %9s %9s %14s %14s  %s\n' "ostrel peak RSS (MiB), first sync" "$(peak "$WORK/first.ostrel")" "" "" "" "" "< 64 MiB"
