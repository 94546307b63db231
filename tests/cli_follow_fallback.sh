#!/bin/bash
# cli_follow_fallback.sh CLI SOURCE_DIR: run --follow of a run whose output
# is not kept (no output_path: the launch writes it to a volume's temporary
# directory, which every user writes). The followed output is shown whole and
# nothing claims it was cut; another user's file at the usual name of the
# run's output neither hides the run's own output nor shows up itself.
set -u
cli=$1 src=$2
status=0
. "$src/tests/cli_common.sh"
cli_sandbox evs-follow
vol=$root/vol
mkdir -p "$vol"
echo "$vol" >> "$root/usr/vorn/etc/volumes.conf"
evs task add Q --event daily --script $'echo first\necho second\n' >/dev/null

# A whole output, read to its end: no word of an output that could not be read.
expect "followed output shown whole" 0 '^Q \| first\nQ \| second\n' "" -- run task Q --follow

# Another user leaves a file at the usual name of every run id the next run
# may get (all of them where the ids are few; else a window ahead of the last).
pid_max=$(cat /proc/sys/kernel/pid_max)
last=$(cat /proc/sys/kernel/ns_last_pid)
if [ "$pid_max" -le 65536 ]; then first=1 count=$((pid_max - 1)); else first=$((last + 1)) count=30000; fi
install -d -m 1777 "$vol/@tmp"
su nobody -s /bin/sh -c "cd '$vol/@tmp' && seq $first $((first + count - 1)) | awk -v m=$pid_max '{ print \"evornscheduler.output.\" (\$1 % m) }' | xargs sh -c 'for f; do echo planted > \"\$f\"; done' sh"
"$cli" run task Q --follow >"$root/out" 2>"$root/err" </dev/null
pid=$("$cli" --json result show 2 | sed -n 's/^ *"pid" : \([0-9]*\),$/\1/p')
if [ -n "$pid" ] && [ "$(stat -c %U "$vol/@tmp/evornscheduler.output.$pid" 2>/dev/null)" = nobody ]; then
    check "planted file not shown as the run's output" '! grep -q planted "$root/out"'
    check "run's own output followed past the planted file" 'grep -Pzq "(?s)^Q \| first\nQ \| second\n" "$root/out"'
else
    echo "skipped: the run's id $pid fell outside the planted names"
fi
exit $status
