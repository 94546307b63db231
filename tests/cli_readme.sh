#!/bin/bash
# cli_readme.sh CLI SOURCE_DIR: the usage example of the README, run as it
# stands (over a fresh root in place of /tmp/root, with the built command on
# PATH and the run helper of this tree): every line must succeed.
set -eu
cli=$1 src=$2
root=$(mktemp -d /tmp/evs-readme-XXXXXX)
trap 'rm -rf "$root"' EXIT
rmdir "$root"
block=$(sed -n '/^## Using the command/,/^## /p' "$src/README.md" | sed -n '/^```$/,/^```$/p' | sed '1d;$d')
[ -n "$block" ] || { echo "FAIL: no usage example in the README"; exit 1; }
cd "$src"
mkdir -p "$root.bin" && ln -sf "$cli" "$root.bin/evornscheduler"
trap 'rm -rf "$root" "$root.bin"' EXIT
script=${block//\/tmp\/root/$root}
script=${script//\$PWD\/build\/cli/$root.bin}
# ... and this tree's run helper for the one of build/.
script=${script//\$PWD\/build\/evornscheduler-run/$EVORNSCHEDULER_RUN_HELPER}
bash -euo pipefail -c "$script" >"$root.out" 2>&1 || { echo "FAIL: the README's example"; cat "$root.out"; rm -f "$root.out"; exit 1; }
grep -q "backup_finished: 2 succeeded" "$root.out" || { echo "FAIL: the event run"; cat "$root.out"; exit 1; }
grep -q "65534" "$root.out" || { echo "FAIL: Build ran as nobody"; cat "$root.out"; exit 1; }
rm -f "$root.out"
echo "ok: the README's usage example"
