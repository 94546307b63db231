#!/bin/bash
# browser.sh SERVER SOURCE_DIR WORK_DIR TEST: installs puppeteer-core (npm ci)
# into WORK_DIR once per lock file and runs the browser test TEST (a file of
# tests/web) there; screenshots land in WORK_DIR/screenshots-TEST.
set -euo pipefail
server=$1 src=$2 work=$3/browser test=$4
here="$src/tests/web"
mkdir -p "$work"
# One npm ci at a time: the browser tests may start together.
exec 9>"$work/.npm-lock"
flock 9
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.evs-lock" 2>/dev/null; then
    cp "$here/package.json" "$here/package-lock.json" "$work/"
    (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/package-lock.json" "$work/node_modules/.evs-lock"
fi
flock -u 9
cp "$here/harness.js" "$here/$test" "$work/"
shots="$work/screenshots-${test%.test.js}"
rm -rf "$shots"
exec node "$work/$test" "$server" "$src" "$shots"
