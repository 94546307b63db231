#!/bin/bash
# cli_event.sh CLI SOURCE_DIR: events an administrator defines, over a fresh
# sandbox root: calendar times as systemd-analyze takes them (normal forms
# and refusals), the names refused, the timer written for systemd (and
# systemd-analyze verify on it and its service), edits and deletes, tasks
# bound to such events, next times as systemd computes them, firing through
# the event unit's own command line, and a root without such events read as
# before.
set -u
cli=$(realpath "$1") src=$2
status=0
. "$src/tests/cli_common.sh"
cli_sandbox evs-event
out=$root/out err=$root/err
units=$root/etc/systemd/system
events_file=$root/usr/vorn/etc/evornscheduler/evornscheduler-events.json
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; status=1; sed 's/^/  out| /' "$out"; sed 's/^/  err| /' "$err"; fi; }
run() { "$cli" "$@" >"$out" 2>"$err" </dev/null; }

# A root made before events of one's own existed: settings, tasks and runs
# as before, no events file, no unit directory.
run config set '{"type":"evornscheduler","output_path":"logs"}'
run task add Old --event daily --script 'echo old'
check "older root: the task list works without an events file" 'run task list && grep -q "^Old " "$out" && [ ! -e "$events_file" ]'
check "older root: event list shows the system's list" 'run event list && [ "$(grep -c " system " "$out")" -eq "$(grep -c "\"event\":" "$src/data/evornscheduler-event.json")" ] && ! grep -q " user " "$out"'
check "older root: events (the older spelling) still works" 'run events --json && grep -q "\"event\" : \"system_boot\"" "$out"'
check "older root: an event run runs as before" 'run run event daily && run result list --task Old --json && grep -q "\"exit\" : \"normal 0\"" "$out"'
check "older root: nothing was written for events" '[ ! -e "$events_file" ] && [ ! -e "$units" ]'

# Calendar times: each accepted expression is stored in the normal form
# systemd-analyze gives it, each refused one is refused with systemd's
# message and the expression quoted.
normal_of() { systemd-analyze calendar -- "$1" 2>/dev/null | sed -n 's/^Normalized form: //p'; }
i=0 kept=0 refused=0
while IFS='|' read -r expr; do
    i=$((i + 1))
    want=$(normal_of "$expr")
    run event add "cal_$i" --at "$expr"
    if [ -n "$want" ]; then
        kept=$((kept + 1))
        check "calendar \"$expr\" is stored as \"$want\"" \
            'run event show "cal_$i" --json && grep -qF "\"$want\"" "$out" && grep -qxF "OnCalendar=$want" "$units/evornscheduler-event@cal_$i.timer"'
    else
        refused=$((refused + 1))
        check "calendar \"$expr\" is refused with systemd's message" \
            'grep -qF "calendar \"$expr\" refused by systemd: Failed to parse calendar specification '"'"'$expr'"'"'" "$err" && ! run event show "cal_$i"'
    fi
done <<'EOF'
daily
*-*-* 3:00
Mon..Fri 07:30
Sat,Sun 10:00 Europe/Berlin
*:0/15
weekly
2026-12-25 03:00
every day at three
25:00
Mon..Fry 9:00
*-*-* 03:00 Mars/Olympus
EOF
check "the table holds expressions systemd takes and ones it refuses" '[ $kept -ge 5 ] && [ $refused -ge 3 ]'
run event add nl --at $'daily\nExecStart=/bin/sh'
rc=$?
check "a calendar of two lines is refused before anything is written" \
    '[ $rc -eq 2 ] && grep -q "calendar .* refused" "$err" && [ ! -e "$units/evornscheduler-event@nl.timer" ]'
run event add dash --at '-1'
check "a calendar that looks like an option reaches systemd as an expression" 'grep -q "Failed to parse calendar specification '"'"'-1'"'"'" "$err"'
run event add spread --at daily --random-delay 'one hour'
check "a random delay systemd does not read is refused with its message" \
    'grep -q "time span \"one hour\" refused by systemd: Failed to parse time span" "$err" && ! run event show spread'

# Names: the event names' form, never one of the system's, never on_demand.
while IFS='|' read -r name why; do
    run event add "$name" --at daily
    rc=$?
    check "event name \"$name\" refused ($why)" '[ $rc -eq 2 ] && grep -q "$why" "$err" && [ "$(grep -c "\"event\" : \"$name\"" "$events_file")" -le 1 ]'
done <<EOF
Nightly|not of the event names' form
1st|not of the event names' form
a-b|not of the event names' form
a/b|not of the event names' form
$(printf 'a%.0s' $(seq 1 65))|not of the event names' form
daily|is an event of the system's list and cannot be redefined
system_boot|is an event of the system's list and cannot be redefined
on_demand|what on-demand runs are triggered by
cal_1|exists already
EOF

# The timer of a scheduled event, and systemd-analyze verify on it and its
# service (the template's command pointing at the built command).
run event add nightly --description 'Night work' --at '*-*-* 3:00' --at 'Sat 10:00' --random-delay 10min
check "event add says what it did and when it fires next" \
    'grep -q "^added event nightly (\*-\*-\* 03:00:00; Sat \*-\*-\* 10:00:00; next: ... 20..-..-.. ..:.. (in " "$out" && grep -q "takes effect when systemd loads it" "$out"'
timer=$units/evornscheduler-event@nightly.timer
run event add json_one --at weekly --json
check "event add --json answers with one document" \
    'python3 -c "import json,sys; d=json.load(open(sys.argv[1])); assert d[\"event\"]==\"json_one\" and d[\"schedule\"]==[\"Mon *-*-* 00:00:00\"] and d[\"next\"]>0 and d[\"timer_loaded\"] is False" "$out"'
check "the timer holds every calendar time, catch-up, the delay and the accuracy" \
    'grep -qx "OnCalendar=\*-\*-\* 03:00:00" "$timer" && grep -qx "OnCalendar=Sat \*-\*-\* 10:00:00" "$timer" &&
     grep -qx "Persistent=true" "$timer" && grep -qx "RandomizedDelaySec=600" "$timer" && grep -qx "AccuracySec=1s" "$timer" &&
     grep -qx "Unit=evornscheduler-event@nightly.service" "$timer" && [ "$(stat -c %a "$timer")" = 644 ]'
verify_dir=$root/verify
mkdir -p "$verify_dir"
sed "s|@BINDIR@|$(dirname "$cli")|g" "$src/data/systemd/evornscheduler-event@.service.in" > "$verify_dir/evornscheduler-event@.service"
cp "$timer" "$verify_dir/"
for unit in evornscheduler-event@nightly.timer evornscheduler-event@nightly.service; do
    (cd "$verify_dir" && SYSTEMD_UNIT_PATH="$verify_dir:" systemd-analyze verify --man=no "./$unit") >"$out" 2>&1
    rc=$?
    check "systemd-analyze verify passes on $unit" '[ $rc -eq 0 ] && [ ! -s "$out" ]'
done

# Next times are systemd's: event show's five are the first five of
# systemd-analyze's iterations over both calendars together.
want=$(TZ=UTC systemd-analyze calendar --iterations=5 -- '*-*-* 03:00:00' 'Sat *-*-* 10:00:00' |
    sed -n 's/^ *\(Next elapse\|Iter\. #[0-9]*\): ... \(.*\) UTC$/\2/p' | sort -u | head -5 | while read -r d t; do date -u -d "$d $t" +%s; done)
run event show nightly --json
got=$(python3 -c 'import json,sys; print("\n".join(str(t) for t in json.load(open(sys.argv[1]))["next_times"]))' "$out")
check "event show gives the next five times systemd computes" '[ -n "$want" ] && [ "$got" = "$want" ]'
check "event list shows the next fire and the kind" 'run event list && grep -Eq "^nightly +user +\*-\*-\* 03:00:00; Sat \*-\*-\* 10:00:00 +20..-..-.. ..:..:.. +- +Night work$" "$out"'
run event list --json
check "the event list document carries kind, schedule and next" \
    'python3 -c "import json,sys; l={e[\"event\"]: e for e in json.load(open(sys.argv[1]))[\"event_list\"]}; n=l[\"nightly\"]; \
     assert n[\"kind\"]==\"user\" and n[\"schedule\"]==[\"*-*-* 03:00:00\",\"Sat *-*-* 10:00:00\"] and n[\"next\"]==$(head -1 <<<"$want"); \
     assert l[\"system_boot\"][\"kind\"]==\"system\" and l[\"system_boot\"][\"schedule\"]==[] and \"next\" not in l[\"system_boot\"]; \
     assert isinstance(l[\"daily\"][\"next\"], int)" "$out"'

# Tasks: bound to such an event without --any-event; their next run shown.
run task add Night --event nightly --owner nobody --script 'echo night'
rc=$?
check "a task names an event of the administrator's without --any-event" '[ $rc -eq 0 ] && grep -q "^added task Night" "$out"'
check "an event defined nowhere is still refused" '! run task add Nowhere --event nowhere --script true && grep -q "not in the event list" "$err"'
run task add Later --event nightly --after Night --script 'echo later'
check "task list shows the next run of a task of a scheduled event" 'run task list && grep -Eq "^Night .* 20..-..-.. 03:00:00$" "$out" && grep -Eq "^Later .* -$" "$out"'
check "task status shows the next run in words" \
    'run task status Night && grep -Eq "^next run: +(Sat|Sun|Mon|Tue|Wed|Thu|Fri) 20..-..-.. 03:00 \(in .*\)$" "$out"'
check "task status of a waiting task says it follows the tasks it waits for" \
    'run task status Later && grep -q "^next run: *after the tasks it waits for" "$out"'
check "task status of a task of the daily event shows its timer's next run" 'run task status Old && grep -Eq "^next run: +... 20..-..-.. 00:00 \(in " "$out"'
run task add Finished --event backup_finished --script true
check "task status of a task of an unscheduled event has no next run line" 'run task status Finished && ! grep -q "^next run" "$out"'

# Edits: only what is given changes; --at replaces; --no-schedule removes.
run event edit nightly --at '*-*-* 04:00' --no-catch-up
check "event edit replaces the calendar times and catch-up" \
    'grep -qx "OnCalendar=\*-\*-\* 04:00:00" "$timer" && ! grep -q "10:00" "$timer" && grep -qx "Persistent=false" "$timer" && grep -qx "RandomizedDelaySec=600" "$timer"'
check "event edit without a change exits 2" '! run event edit nightly && grep -q "nothing to change" "$err"'
check "a system event cannot be edited" '! run event edit daily --at hourly && grep -q "is an event of the system.s list and cannot be changed" "$err"'
check "an unknown event cannot be edited" '! run event edit nope --at hourly && grep -q "no event \"nope\"" "$err"'
run event edit cal_1 --no-schedule
check "event edit --no-schedule removes the timer" '[ ! -e "$units/evornscheduler-event@cal_1.timer" ] && run event show cal_1 && grep -q "^schedule: *none" "$out"'

# The event unit fires it: its ExecStart, %i replaced, started as systemd
# starts a service (no terminal, a bare environment, in /).
exec_line=$(sed -n 's/^ExecStart=//p' "$verify_dir/evornscheduler-event@.service")
fire() {
    local cmdline=${exec_line//%i/$1}
    # Words as systemd splits them: the line holds no quotes.
    (cd / && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin EVORNSCHEDULER_ROOT="$root" $cmdline) </dev/null >"$out" 2>"$err"
}
fire nightly
rc=$?
check "the event unit's command fires the event" '[ $rc -eq 0 ] && run result list --task Night --json && grep -q "\"trigger_event\" : \"nightly\"" "$out" && grep -q "\"exit\" : \"normal 0\"" "$out"'
check "the tasks that wait run after it" 'run result list --task Later --json && grep -q "\"trigger_event\" : \"nightly\"" "$out"'
run task add Custom --event from_outside --any-event --script 'echo custom'
fire from_outside
rc=$?
check "the event unit fires an event only a task names" '[ $rc -eq 0 ] && run result list --task Custom --json && grep -q "\"exit\" : \"normal 0\"" "$out"'
fire cal_2
rc=$?
check "the event unit fires an event without tasks without failing" '[ $rc -eq 0 ]'

# Deleting: refused while tasks use it, with their names.
check "event delete is refused while tasks use it" \
    '! run event delete nightly && grep -q "event \"nightly\" is used by the tasks Night, Later" "$err" && [ -e "$timer" ]'
check "a system event cannot be deleted" '! run event delete daily && grep -q "cannot be deleted" "$err"'
run task edit Night --event cal_2
run task edit Later --event cal_2
run event delete nightly
rc=$?
check "event delete removes the event and its timer" \
    '[ $rc -eq 0 ] && grep -q "^deleted event nightly" "$out" && [ ! -e "$timer" ] && ! grep -q "\"nightly\"" "$events_file" && ! run event show nightly'
check "a task cannot name it any more" '! run task add Again --event nightly --script true'

# Changes at the same time follow one another: none is lost.
pids=()
for n in 1 2 3 4 5 6 7 8; do
    "$cli" event add "together_$n" --at hourly >/dev/null 2>&1 </dev/null &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
check "eight event adds at once all stay" \
    '[ $failed -eq 0 ] && [ "$(grep -c "\"event\" : \"together_" "$events_file")" -eq 8 ] && [ "$(ls "$units" | grep -c "@together_")" -eq 8 ]'

# Another user cannot hold changes up: nobody holds locks on the settings
# directory and on the events file, the ones it can open, and a change still
# goes through (timeout only ends a test that would otherwise hang).
held_sign=$root/tmp/held.$$
(cd "$root/usr/vorn/etc/evornscheduler" &&
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups flock . flock evornscheduler-events.json \
        sh -c 'echo $$ >"$1.new" && mv "$1.new" "$1" && exec sleep 600' sh "$held_sign") &
holder=$!
until [ -e "$held_sign" ] || ! kill -0 $holder 2>/dev/null; do sleep 0.1; done
timeout 60 "$cli" event add held_up --at daily >"$out" 2>"$err" </dev/null
rc=$?
check "a lock another user holds on the settings directory holds up no change" \
    '[ -e "$held_sign" ] && [ $rc -eq 0 ] && grep -q "\"held_up\"" "$events_file"'
[ -s "$held_sign" ] && kill "$(cat "$held_sign")"
wait $holder 2>/dev/null
run event delete held_up

# The events file: written whole, never through a link; a malformed one
# said so, and the task list still shown.
mv -f "$events_file" "$root/events.saved"
ln -s "$root/srv/logs/planted" "$events_file"
run event add linked --at daily
check "a link at the events file is replaced, not followed" '[ ! -e "$root/srv/logs/planted" ] && [ -f "$events_file" ] && [ ! -L "$events_file" ]'
check "the events file has mode 0644" '[ "$(stat -c %a "$events_file")" = 644 ]'
echo '{"events": 3' > "$events_file"
check "a malformed events file is named" '! run event list && grep -q "cannot be read from .*evornscheduler-events.json" "$err"'
check "the task list works beside a malformed events file" 'run task list && grep -q "^Night " "$out"'

# The device events' rules name events of the list and fire them through the unit.
rules=$src/data/udev/90-evornscheduler.rules
for event in usb_disk_attached usb_disk_detached; do
    check "udev rules fire $event, an event of the list" \
        'grep -q "\"event\": \"$event\"" "$src/data/evornscheduler-event.json" && grep -q "evornscheduler-event@$event.service" "$rules"'
done
exit $status
