#!/usr/bin/env bash
# A short demonstration: syncs the sample tree beside this script into a
# temporary directory, shows what arrived, syncs again to show that nothing is
# sent twice, and tells how to write a task file of one's own.
# Usage: examples/demo.sh [directory holding the ostrel binary]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/bin}
ostrel="$bin/ostrel"
[ -x "$ostrel" ] || { echo "no ostrel binary at $ostrel; build first (scripts/build)" >&2; exit 1; }

work=$(mktemp -d /tmp/ostrel-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
dest="$work/dest"
mkdir -p "$dest" "$work/home"
cat >"$work/task.json" <<TASK
{
	"src": "$here/sample-tree",
	"dest": "$dest",
	"deletable": 1,
	"debug_level": 1
}
TASK

# The state of a sync (what was sent already) lives in \$HOME/.ostrel; the demo
# keeps its own in the temporary directory.
run() { HOME="$work/home" "$ostrel" "$work/task.json" 2>"$work/log"; }

echo "== The sample tree ($here/sample-tree) and its ignore rules:"
(cd "$here/sample-tree" && find . -type f | sort | sed 's|^\./|   |')
echo
sed 's/^/   /' "$here/sample-tree/.ostrelignore"
echo
echo "== First run: ostrel $work/task.json"
run
grep -o 'Put .*' "$work/log" | sed 's/^/   /'
echo
echo "== What arrived in $dest:"
(cd "$dest" && find . -type f | sort | sed 's|^\./|   |')
if diff -r -x debug.log -x build -x scratch.tmp "$here/sample-tree" "$dest" >/dev/null; then
  echo "   (the same bytes as the source, without the ignored files)"
fi
echo
echo "== Second run, nothing changed:"
run
sent=$(grep -c 'Put ' "$work/log" || true)
echo "   files sent: $sent"
echo
cat <<'HELP'
== Your own task

Write a JSON task file ("#" starts a comment outside quoted strings):

  {
    "src": "/home/you/photos",          # the directory to sync
    "dest": "/mnt/backup/photos",       # an existing directory, or several joined by ";"
    "deletable": 0,                     # 1: delete at dest what is gone at src
    "debug_level": 1                    # 0 debug, 1 info, 2 warnings only
  }

and run:  ostrel [--check-exist] task.json
"local:base=/mnt/backup&symlink=skip" picks how symbolic links are walked
(keep, skip or follow). A ".ostrelignore" file at the top of the source holds
one glob pattern per line to leave out; "!" lines bring files back.
HELP
