#!/usr/bin/env bash
# Times StreamEtag against `openssl dgst -sha1` on the same file, read from the
# page cache, and prints both throughputs and their ratio.
#
#   bench/etag/run.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/ at the repository root; etag_file is built there
# when missing. Environment: SIZE_MIB (default 1024), RUNS (default 5),
# BENCH_DIR (where the test file goes, default $TMPDIR or /tmp).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-5}

cmake --build "$build" --target etag_file >/dev/null
etag_file=$build/bin/etag_file

file=$(mktemp "${BENCH_DIR:-${TMPDIR:-/tmp}}/etag-bench.XXXXXX")
trap 'rm -f "$file"' EXIT
# Random bytes, written for real (no sparse file), so both sides read the same
# cached pages.
# openssl ends by SIGPIPE when head has enough.
{ openssl enc -aes-128-ctr -pass pass:etag-bench -nosalt -pbkdf2 -in /dev/zero 2>/dev/null || true; } |
  head -c "$((size_mib * 1024 * 1024))" >"$file"
bytes=$(stat -c %s "$file")
cat "$file" >/dev/null
cat "$file" >/dev/null

# Prints "WALL CPU" of one run of the command, in milliseconds; CPU is user
# plus system time, which a busy machine disturbs less than the wall time.
time_ms() {
  local TIMEFORMAT='%3R %3U %3S' t
  t=$({ time "$@" >/dev/null; } 2>&1)
  awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }' <<<"$t"
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

# The two commands take turns so that neither profits from a quieter moment.
etag_wall=() etag_cpu=() openssl_wall=() openssl_cpu=()
for ((i = 0; i < runs; i++)); do
  read -r w c < <(time_ms "$etag_file" "$file")
  etag_wall+=("$w") etag_cpu+=("$c")
  read -r w c < <(time_ms openssl dgst -sha1 "$file")
  openssl_wall+=("$w") openssl_cpu+=("$c")
done
ew=$(median "${etag_wall[@]}") ec=$(median "${etag_cpu[@]}")
ow=$(median "${openssl_wall[@]}") oc=$(median "${openssl_cpu[@]}")

max_rss_kib() {
  if [[ -x /usr/bin/time ]]; then
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
  else
    echo "n/a"
  fi
}

mbps() { awk -v b="$bytes" -v ms="$1" 'BEGIN { printf "%.1f", b / (ms / 1e3) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b / a }'; }

echo "file: $bytes bytes, page cache warm, median of $runs runs each"
echo "CPU SHA extensions: $(grep -q -w sha_ni /proc/cpuinfo && echo yes || echo no)"
echo "                    by wall time         by CPU time (user+sys)"
printf 'StreamEtag          %7s MB/s %6d ms  %7s MB/s %6d ms  max RSS %s KiB\n' \
  "$(mbps "$ew")" "$ew" "$(mbps "$ec")" "$ec" "$(max_rss_kib "$etag_file" "$file")"
printf 'openssl dgst -sha1  %7s MB/s %6d ms  %7s MB/s %6d ms  max RSS %s KiB\n' \
  "$(mbps "$ow")" "$ow" "$(mbps "$oc")" "$oc" "$(max_rss_kib openssl dgst -sha1 "$file")"
echo "ratio StreamEtag/openssl: $(ratio "$ew" "$ow") by wall time, $(ratio "$ec" "$oc") by CPU time"

# The hash functions alone on a buffer in memory, both by user CPU time (the
# way openssl speed measures).
own=$("$etag_file" --speed)
theirs=$(openssl speed -seconds 3 -bytes 1048576 sha1 2>/dev/null | awk '$1 == "sha1" { sub("k", "", $2); printf "%.1f", $2 / 1000 }')
echo "in memory: sha1::Digest $own MB/s, openssl speed sha1 $theirs MB/s," \
  "ratio $(awk -v a="$own" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')"
echo "in memory: portable block function (used without SHA extensions) $("$etag_file" --speed portable) MB/s"
