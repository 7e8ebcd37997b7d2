#!/usr/bin/env bash
# Builds zelvaned and measures it: a 1 GiB resumable upload and 1,000 small
# form uploads, each beside curl sending the same bytes. Extra arguments go
# to bench.py (e.g. --fsync, --size-mib 256, --small 200).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" zelvaned >/dev/null
exec python3 "$root/bench/zelvaned/bench.py" --bin "$build/bin/zelvaned" "$@"
