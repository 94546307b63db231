#!/bin/bash
# cli_conversation.sh CLI SOURCE_DIR: what the command says back over a fresh
# sandbox root. A misspelt subcommand is named with the nearest one; every
# change says in one line what it did (a JSON document with --json); names the
# command could not pass on are refused with the reason; a store locked by
# another process and a full disk are told as such.
set -u
cli=$1 src=$2
status=0
. "$src/tests/cli_common.sh"
cli_sandbox evs-talk
db=$root/usr/vorn/etc/evornscheduler/evornscheduler.db
evs config set '{"type":"evornscheduler","output_path":"logs"}' >/dev/null

# Unknown subcommands: ARGS|MESSAGE.
while IFS='|' read -r args message; do
    # shellcheck disable=SC2086
    expect "unknown: $args" 2 "" "^evornscheduler: $message" -- $args
done <<'CASES'
foo|unknown command `foo`\nRun
run evnt daily|unknown command `run evnt`; did you mean `run event`\?
task lst|unknown command `task lst`; did you mean `task list`\?
-v tsk list|unknown command `tsk`; did you mean `task`\?
task|`task` needs a subcommand: list, show, add,
CASES

# Every change says what it did.
evs task add Scrub --event daily --owner nobody --script true >/dev/null
evs task add Smart --event daily --owner nobody --after Scrub --script true >/dev/null
evs task add Check --event daily --owner nobody --after Scrub --script true >/dev/null
printf '{"tasks":[{"task_name":"Imp","event":"daily","operation":"true","owner":"nobody"}]}' >"$root/import.json"
while IFS='|' read -r out args; do
    # shellcheck disable=SC2086
    expect "change: $args" 0 "^$out\n\$" "" -- $args
done <<'CASES'
changed task Scrub|task edit Scrub --time-limit 30m
disabled task Scrub|task disable Scrub
enabled task Scrub|task enable Scrub
renamed task Scrub to Scour; rewrote what Smart and Check wait for|task rename Scrub Scour
changed task Scour|task update {"task_name":"Scour","enable":true}
replaced settings section evornscheduler|config set {"type":"evornscheduler","output_path":"logs"}
deleted task Scour; removed it from what Smart and Check wait for|task delete Scour
deleted task Check|task delete Check
CASES
expect "change: task import" 0 '^imported 1 task\n$' "" -- task import "$root/import.json"
check "the waiters no longer wait for the deleted task" '[ "$(sqlite3 "$db" "SELECT depend_on_task FROM task WHERE task_name = '"'"'Smart'"'"'")" = "" ]'
expect "change as JSON: delete" 0 '^\{\n  "deleted" : "Imp",\n  "removed_from_dependencies_of" : \[\]\n\}\n$' "" -- task delete Imp --json
expect "change as JSON: disable" 0 '^\{\n.*"enable" : false,.*"task_name" : "Smart".*\}\n$' "" -- task disable Smart --json
expect "task edit without changes" 2 "" '^evornscheduler: task edit: nothing to change' -- task edit Smart
expect "task edit of a missing task without changes" 2 "" 'nothing to change' -- task edit Nobody

# Names the command could not pass on: refused with the reason, by every way in.
long128=$(printf 'n%.0s' $(seq 128)) long129=$(printf 'n%.0s' $(seq 129))
while IFS='|' read -r name rc err; do
    expect "name ${name:0:12}... by task add" "$rc" "*" "$err" -- task add "$name" --event daily --owner nobody --script true
done <<CASES
a,b|2|a task name may not hold ",": --after A,B splits on commas
$long129|2|the task name is 129 bytes long; at most 128 are allowed
$long128|0|
CASES
expect "a comma by task create" 2 "" 'may not hold ","' -- task create '{"task_name":"x,y","event":"daily","operation":"true","owner":"nobody"}'
expect "a comma by task rename" 2 "" 'may not hold ","' -- task rename Smart 'Sm,art'
expect "a long name by task update" 2 "" 'at most 128 are allowed' -- task update "{\"old_task_name\":\"Smart\",\"task_name\":\"$long129\"}"
sqlite3 "$db" "UPDATE task SET task_name = 'Old,Name' WHERE task_name = 'Smart'"
expect "a stored name with a comma can still be changed" 0 '^changed task Old,Name\n$' "" -- task edit Old,Name --time-limit 1m

# Off a terminal: plain lines only, or JSON only. MODE|ARGS.
evs task add Echo1 --event stream --any-event --owner nobody --script 'echo one; echo two' >/dev/null
evs task add Echo2 --event stream --any-event --owner nobody --after Echo1 --script 'exit 3' >/dev/null
evs task add Off --event stream --any-event --owner nobody --disabled --script true >/dev/null
# Whole lines of a run (finished or not), followed output, or the counts.
plain='^((Echo1|Echo2|Off) +(succeeded|failed|skipped|not_started) .*|Echo1 \| (one|two)|stream: .*)$'
all_json='import json, sys
for line in sys.stdin: json.loads(line)'
while IFS='|' read -r mode args; do
    # shellcheck disable=SC2086
    evs run event stream --any-event $args >"$root/stream" 2>"$root/stream.err" </dev/null
    case $mode in
    plain)
        check "plain lines only: $args" '! grep -qvP "$plain" "$root/stream" &&
            grep -qP "^Echo1 +succeeded +[0-9]+ +normal 0" "$root/stream" && grep -qP "^Echo2 +failed +[0-9]+ +normal 3" "$root/stream" &&
            grep -qP "^Off +skipped +- +- +- +disabled$" "$root/stream" &&
            [ "$(tail -1 "$root/stream")" = "stream: 1 succeeded, 1 failed, 1 disabled" ]' ;;
    follow)
        check "plain lines only, output prefixed: $args" '! grep -qvP "$plain" "$root/stream" &&
            grep -qx "Echo1 | one" "$root/stream" && grep -qx "Echo1 | two" "$root/stream" &&
            [ "$(tail -1 "$root/stream")" = "stream: 1 succeeded, 1 failed, 1 disabled" ]' ;;
    lines)
        check "JSON lines only: $args" 'python3 -c "$all_json" <"$root/stream" &&
            [ "$(grep -c "\"type\":\"run\"" "$root/stream")" = 2 ] && tail -1 "$root/stream" | grep -q "\"type\":\"summary\""' ;;
    document)
        check "one JSON document: $args" 'python3 -c "import json, sys; json.load(sys.stdin)" <"$root/stream"' ;;
    esac
done <<'CASES'
plain|
follow|--follow
lines|--json
lines|--json --follow
document|--json --dry-run
CASES

# A store locked by another process: the write lock held by sqlite3 until
# the command has given up, then given back.
# holder_says WORD: waits until the holder has printed WORD (or is gone).
holder_says() {
    until grep -q "$1" "$root/holder.out" || ! kill -0 $holder 2>/dev/null; do sleep 0.05; done
}
mkfifo "$root/holder.in"
sqlite3 "$db" <"$root/holder.in" >"$root/holder.out" 2>&1 &
holder=$!
exec 7>"$root/holder.in"
echo 'BEGIN IMMEDIATE; SELECT "held";' >&7
holder_says held
expect "a locked store is named as such" 1 "" \
    '^evornscheduler: task add: the task could not be stored: the store is locked by another process \(waited [0-9]+ s\)' \
    -- task add Late --event daily --owner nobody --script true
echo 'ROLLBACK; SELECT "released";' >&7
holder_says released
exec 7>&-
wait $holder
expect "once given back the change is made" 0 '^added task Late\n$' "" -- task add Late --event daily --owner nobody --script true

# A full disk: the database's directory on a small file system of its own,
# in a mount namespace of this test: the existing database, then a new one.
dbdir=$root/usr/vorn/etc/evornscheduler
if unshare -m --propagation private true 2>/dev/null; then
    unshare -m --propagation private bash -c '
        cp -a "$1" "$1.saved" && mount -t tmpfs -o size=2m,mode=0755 tmpfs "$1" && cp -a "$1.saved"/. "$1"/ &&
        dd if=/dev/zero of="$1/filler" bs=64k 2>/dev/null; sync
        "$2" task add Full --event daily --owner nobody --script true >"$3/full.out" 2>"$3/full.err"; echo $? >"$3/full.rc"
        rm -f "$1/db-gone"; mv "$1/evornscheduler.db" "$1/db-gone" 2>/dev/null
        "$2" task list >"$3/open.out" 2>"$3/open.err"; echo $? >"$3/open.rc"' _ "$dbdir" "$cli" "$root"
    for step in full open; do
        check "a full disk is named as such at open ($step)" '[ "$(cat "$root/$step.rc")" = 2 ] &&
            grep -q "cannot open the scheduler store .*: the disk holding .* is full; free some space" "$root/$step.err" &&
            ! grep -q "are you root" "$root/$step.err"'
    done
else
    echo "FAIL: no private mount namespace for the full disk"
    status=1
fi
# An answer that cannot be written (its disk full) is a failure, never exit 0
# with the answer lost: ARGS.
evs task add Answered --event daily --script true >/dev/null
while read -r args; do
    # shellcheck disable=SC2086
    "$cli" $args >/dev/full 2>"$root/full.err" </dev/null
    rc=$?
    check "an answer to a full disk fails: $args" \
        '[ $rc -eq 1 ] && grep -q "^evornscheduler: .*cannot write the answer: No space left on device" "$root/full.err"'
done <<'CASES'
task export
task list
task list --json
task show Answered
graph
result list
CASES
exit $status
