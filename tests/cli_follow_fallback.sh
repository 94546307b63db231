#!/bin/bash
# cli_follow_fallback.sh CLI SOURCE_DIR: run --follow of a run whose output
# is not kept (no output_path: the launch writes it to a volume's temporary
# directory, which every user writes). The followed output is shown whole and
# nothing claims it was cut, though the file goes at the run's end; a file
# another user, or root or the task's owner long ago, left at the usual name
# of the run's output neither hides the run's own output nor shows up itself.
#
# The test runs in a pid namespace of its own, where nothing else takes ids:
# the names planted ahead of the last id given out are sure to hold the one
# the run gets.
set -u
cli=$1 src=$2
if [ -z "${EVS_OWN_PIDS:-}" ] && unshare --pid --fork --mount-proc true 2>/dev/null; then
    EVS_OWN_PIDS=1 exec unshare --pid --fork --mount-proc "$0" "$@"
fi
status=0
. "$src/tests/cli_common.sh"
cli_sandbox evs-follow
vol=$root/vol
mkdir -p "$vol"
echo "$vol" >> "$root/usr/vorn/etc/volumes.conf"
install -d -m 1777 "$vol/@tmp"
# Each run writes "first", waits until the follower has shown it (so the
# file is found while the run goes on) and then ends with what is given.
gate=$(mktemp -d /tmp/evs-follow-gate-XXXXXX)
chmod 755 "$gate"
trap '[ -n "${KEEP:-}" ] || rm -rf "$root" "$gate"' EXIT
# The wait also ends once the gate is gone: a failed case leaves no run behind.
script() { printf 'echo first\nuntil [ -e %s/go ] || [ ! -d %s ]; do sleep 0.05; done\n%s\n' "$gate" "$gate" "$1"; }
evs task add Q --event daily --script "$(script 'echo second')" >/dev/null
evs task add Mine --event daily --owner nobody --script "$(script 'echo second')" >/dev/null
# Cut back to its start, then a shorter line written there.
evs task add Cut --event daily --script "$(script 'exec > /proc/self/fd/1; echo x')" >/dev/null

# follow TASK: run TASK --follow, its streams in $root/out and $root/err, its
# exit code in $rc; the run is let go once its first line was followed (or
# the command ended without it).
follow() {
    rm -f "$gate/go"
    "$cli" run task "$1" --follow >"$root/out" 2>"$root/err" </dev/null &
    local cmd=$! i=0
    until grep -q "^$1 | first" "$root/out" || ! kill -0 $cmd 2>/dev/null || [ $i -ge 1200 ]; do
        sleep 0.05; i=$((i + 1))
    done
    touch "$gate/go"
    wait $cmd; rc=$?
}
# streams: what the last command wrote, under a failed check.
streams() { sed 's/^/  out| /' "$root/out"; sed 's/^/  err| /' "$root/err"; }

# A whole output, read to its end, though its file is gone: no word of an
# output that could not be read.
follow Q
check "followed output shown whole" '[ $rc -eq 0 ] && match "$root/out" "^Q \| first\nQ \| second\n" && match "$root/err" "" || { streams; false; }'
# Bytes shown again or lost are said.
follow Cut
check "an output cut back while followed is said to be" 'grep -q "the output of Cut was cut back while it was followed" "$root/err" || { streams; false; }'

[ -n "${EVS_OWN_PIDS:-}" ] || { echo "skipped: no pid namespace of its own here, the run's id cannot be known"; exit $status; }
# plant AS TASK WORD: AS leaves WORD at the usual name of every id the next
# run may get, then TASK is followed.
result=2
plant() {
    local as=$1 task=$2 word=$3 first pid
    first=$(( $(cat /proc/sys/kernel/ns_last_pid) + 1 ))
    su "$as" -s /bin/sh -c 'cd "$1" && i=$2 && while [ $i -lt $(($2 + 1000)) ]; do echo "$3" > evornscheduler.output.$i; i=$((i + 1)); done' \
        sh "$vol/@tmp" "$first" "$word"
    follow "$task"
    result=$((result + 1))
    pid=$("$cli" --json result show $result | sed -n 's/^ *"pid" : \([0-9]*\),$/\1/p')
    check "the run's id ($pid) is among the names planted by $as" '[ -n "$pid" ] && [ "$pid" -ge $first ] && [ "$pid" -lt $((first + 1000)) ] && grep -qx "$word" "$vol/@tmp/evornscheduler.output.$pid"'
    check "$as's file not shown as $task's output, its own followed whole" '[ $rc -eq 0 ] && match "$root/out" "^$task \| first\n$task \| second\n" && match "$root/err" "" || { streams; false; }'
}
plant nobody Q planted     # another user's
plant root Q leftover      # root's, from before
plant nobody Mine leftover # the task owner's, from before
exit $status
