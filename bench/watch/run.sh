#!/usr/bin/env bash
# Times `ostrel --watch` end to end on a local destination: one change to one
# file among FILES (100,000 by default, 100 to a directory), from the write at
# the source to the new content being readable at the destination. Prints the
# median and the maximum over CHANGES changes (20), against the target of
# 100 ms, and the time the watch took to be ready (watches added and the
# startup scan done, on a tree already in sync).
#
# Each change rewrites a file's 64 bytes in place with one write, so the file
# is never seen half-written; a file whose size and time change is uploaded.
#
# Usage: bench/watch/run.sh [BUILD_DIR]
# BUILD_DIR defaults to build/ at the repository root; ostrel is built there.
# Environment: FILES, CHANGES, WORK (scratch directory, default a new one
# under /tmp, removed at the end).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
files=${FILES:-100000}
changes=${CHANGES:-20}

cmake --build "$build" --target ostrel >/dev/null
ostrel=$build/bin/ostrel

ownWork=0
if [ -z "${WORK:-}" ]; then
  WORK=$(mktemp -d /tmp/ostrel-watch-bench.XXXXXX)
  ownWork=1
fi
cleanup() { if [ "$ownWork" = 1 ]; then rm -rf "$WORK"; fi; }
trap cleanup EXIT

python3 - "$ostrel" "$WORK" "$files" "$changes" <<'PY'
import os, random, signal, subprocess, sys, time

ostrel, work, files, changes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
src, dest, home = (os.path.join(work, d) for d in ("src", "dest", "home"))
for d in (src, dest, home):
    os.makedirs(d, exist_ok=True)

keys = []
t0 = time.monotonic()
for i in range(files):
    key = "d%04d/f%03d.dat" % (i // 100, i % 100)
    if i % 100 == 0:
        os.makedirs(os.path.join(src, os.path.dirname(key)), exist_ok=True)
    with open(os.path.join(src, key), "wb") as f:
        f.write(b"%064d" % i)
    keys.append(key)
print("tree: %d files in %d directories, made in %.1f s" % (files, (files + 99) // 100, time.monotonic() - t0))

task = os.path.join(work, "task.json")
with open(task, "w") as f:
    f.write('{"src": "%s", "dest": "%s", "debug_level": 1}\n' % (src, dest))
env = dict(os.environ, HOME=home)

# The first sync, one-shot, so that the watch starts on a tree in sync.
t0 = time.monotonic()
subprocess.run([ostrel, task], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print("first one-shot sync: %.1f s" % (time.monotonic() - t0))

errPath = os.path.join(work, "watch.err")
with open(errPath, "wb") as err:
    t0 = time.monotonic()
    proc = subprocess.Popen([ostrel, "--watch", task], env=env, stdout=subprocess.DEVNULL, stderr=err)

def log():
    with open(errPath, "rb") as f:
        return f.read().decode(errors="replace")

def fail(msg):
    proc.kill()
    proc.wait()
    sys.exit(msg + "\n" + log()[-4000:])

while "Startup scan done" not in log():
    if proc.poll() is not None or time.monotonic() - t0 > 300:
        fail("the watch did not start")
    time.sleep(0.005)
print("watch ready (watches added, startup scan of %d files done): %.0f ms" % (files, (time.monotonic() - t0) * 1000))

rng = random.Random(42)
lat = []
for n in range(changes):
    key = rng.choice(keys)
    data = b"%064d" % (10**12 + n)
    target = os.path.join(dest, key)
    fd = os.open(os.path.join(src, key), os.O_WRONLY)
    start = time.monotonic()
    os.pwrite(fd, data, 0)
    os.close(fd)
    while True:
        try:
            with open(target, "rb") as f:
                if f.read() == data:
                    break
        except FileNotFoundError:
            pass
        if time.monotonic() - start > 10:
            fail("change %d (%s) did not arrive within 10 s" % (n, key))
        time.sleep(0.0005)
    lat.append((time.monotonic() - start) * 1000)
    time.sleep(0.05)

proc.send_signal(signal.SIGTERM)
status = proc.wait(timeout=60)
lat.sort()
median = lat[len(lat) // 2] if len(lat) % 2 else (lat[len(lat) // 2 - 1] + lat[len(lat) // 2]) / 2
print("machine: %d CPUs, load average %s" % (os.cpu_count(), " ".join(open("/proc/loadavg").read().split()[:3])))
print("change to destination, %d changes among %d files: median %.1f ms, min %.1f ms, max %.1f ms (target: median <= 100 ms) %s"
      % (len(lat), files, median, lat[0], lat[-1], "OK" if median <= 100 else "MISSED"))
print("stopped with SIGTERM: exit status %d" % status)
sys.exit(0 if status == 0 and median <= 100 else 1)
PY
