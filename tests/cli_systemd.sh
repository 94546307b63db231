#!/bin/bash
# cli_systemd.sh SOURCE_DIR BINDIR: systemd-analyze verify passes, without a
# warning, on the units that fire the scheduler's events, with the command's
# path pointing at the built binary.
set -u
src=$1 bindir=$2
dir=$(mktemp -d /tmp/evs-units-XXXXXX)
trap 'rm -rf "$dir"' EXIT
for f in "$src"/data/systemd/*.in; do
    sed "s|@BINDIR@|$bindir|g" "$f" > "$dir/$(basename "$f" .in)"
done
cp "$src"/data/systemd/*.timer "$dir/"
cd "$dir" || exit 1
status=0
for unit in evornscheduler-boot.service evornscheduler-shutdown.service evornscheduler-daily.timer \
            evornscheduler-event@daily.service evornscheduler-event@system_boot.service \
            evornscheduler-check.service evornscheduler-check.timer; do
    if systemd-analyze verify --man=no "./$unit" > out 2>&1 && [ ! -s out ]; then
        echo "ok: $unit"
    else
        echo "FAIL: $unit"; cat out; status=1
    fi
done
grep -q 'run event %i' evornscheduler-event@.service || { echo "FAIL: the template runs its instance's event"; status=1; }
grep -q 'OnCalendar=\*-\*-\* 00:00:00' evornscheduler-daily.timer || { echo "FAIL: daily at midnight"; status=1; }
grep -q 'ExecStart=.*/evornscheduler check$' evornscheduler-check.service || { echo "FAIL: the weekly unit checks the store"; status=1; }
exit $status
