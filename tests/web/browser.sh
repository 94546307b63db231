#!/bin/bash
# browser.sh SERVER SOURCE_DIR WORK_DIR: installs puppeteer-core (npm ci) into
# WORK_DIR once per lock file and runs the browser test there; screenshots
# land in WORK_DIR/screenshots.
set -euo pipefail
server=$1 src=$2 work=$3/browser
here="$src/tests/web"
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/harness.js" "$here/browser.test.js" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.evs-lock" 2>/dev/null; then
    (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/package-lock.json" "$work/node_modules/.evs-lock"
fi
rm -rf "$work/screenshots"
exec node "$work/browser.test.js" "$server" "$src" "$work/screenshots"
