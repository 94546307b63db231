#!/bin/bash
# cli_inputs.sh CLI SOURCE_DIR: hostile output and hostile documents against
# the command over a fresh sandbox root. Output shapes (no line ends, millions
# of lines, C1 controls, bytes that are not UTF-8) through run, run --follow
# and result show: each finishes, stays within a memory bound, shows all of
# it, and sends nothing raw to a terminal. Documents (run state, unknown
# members, misspelt settings, wrong types, nesting too deep) through every
# command that takes one: refused with exit 2 and nothing stored.
set -u
cli=$1 src=$2
status=0
. "$src/tests/cli_common.sh"
cli_sandbox evs-inputs
evs config set '{"type":"evornscheduler","output_path":"logs"}'
# peak_kib LOG CMD...: runs CMD with its output in LOG; prints its peak
# resident memory in KiB.
peak_kib() {
    local log=$1; shift
    /usr/bin/time -f %M -o "$log.rss" "$@" >"$log" 2>"$log.err"
    echo "$?" >"$log.rc"
    cat "$log.rss"
}
# The bound holds for the command as built; under AddressSanitizer its
# shadow memory and quarantine make resident memory no measure of it.
bound_kib=$((64 * 1024))
if ldd "$cli" | grep -q libasan; then bound_kib=$((1024 * 1024)); fi


# Hostile output shapes: NAME SCRIPT.
evs task add NoLineEnds --event daily --script 'head -c 100000000 /dev/zero | tr "\0" x' >/dev/null
evs task add ManyLines --event daily --script 'seq 1 3000000' >/dev/null
evs task add C1 --event daily --script $'printf "a\\302\\2331;31mred\\302\\2350;owned\\007b\\n"' >/dev/null
# Stray bytes, an overlong "/", a surrogate, a code past U+10FFFF; then a
# character of four bytes and U+00A0 that stay as they are; a cut sequence.
evs task add NotUtf8 --event daily --script $'printf "a\\377\\376b\\300\\257c\\355\\240\\200d\\364\\220\\200\\200e\\360\\237\\230\\200f\\302\\240g\\342\\202\\n"' >/dev/null

for task in NoLineEnds ManyLines; do
    kib=$(peak_kib "$root/$task.run" "$cli" run task "$task")
    check "$task: run ends 0 within the memory bound (${kib} KiB)" '[ "$(cat "$root/$task.run.rc")" = 0 ] && [ "$kib" -lt $bound_kib ]'
    kib=$(peak_kib "$root/$task.follow" "$cli" run task "$task" --follow --json)
    check "$task: run --follow ends 0 within the memory bound (${kib} KiB)" '[ "$(cat "$root/$task.follow.rc")" = 0 ] && [ "$kib" -lt $bound_kib ]'
done
check "no line ends: every byte followed, in pieces" '[ "$(grep "\"type\":\"output\"" "$root/NoLineEnds.follow" | grep -o "\"line\":\"x*\"" | tr -cd x | wc -c)" = 100000000 ] &&
    grep -q "\"partial\":true" "$root/NoLineEnds.follow"'
check "millions of lines: every line followed, the last one whole" '[ "$(grep -c "\"type\":\"output\"" "$root/ManyLines.follow")" = 3000000 ] &&
    grep "\"type\":\"output\"" "$root/ManyLines.follow" | tail -1 | grep -q "\"line\":\"3000000\""'
check "nothing said to be skipped" '! grep -q "not shown\|no longer be read" "$root/NoLineEnds.follow.err" "$root/ManyLines.follow.err"'
result_of() { evs result list --task "$1" --json | grep -o '"result_id" : [0-9]*' | head -1 | grep -o '[0-9]*$'; }
kib=$(peak_kib "$root/show" "$cli" result show "$(result_of ManyLines)")
check "millions of lines: result show shows them all within the memory bound (${kib} KiB)" '[ "$(cat "$root/show.rc")" = 0 ] &&
    grep -qx 3000000 "$root/show" && grep -qx 1 "$root/show" && [ "$kib" -lt $bound_kib ]'
kib=$(peak_kib "$root/show.long" "$cli" result show "$(result_of NoLineEnds)")
check "no line ends: result show says what it left out, within the memory bound (${kib} KiB)" '[ "$(cat "$root/show.long.rc")" = 0 ] &&
    grep -aq "\[output cut: [0-9]* bytes left out\]" "$root/show.long" && [ "$kib" -lt $bound_kib ]'

# Controls a terminal obeys, and bytes it would guess at.
for task in C1 NotUtf8; do
    pty "$root/$task.pty" run task "$task" --follow </dev/null
    id=$(result_of "$task")
    pty "$root/$task.show" result show "$id" </dev/null
    pty "$root/$task.json" result show "$id" --json </dev/null
    pty "$root/$task.table" result list --task "$task" </dev/null
done
c1_raw=$'\xc2\x9b'"|"$'\xc2\x9d'
check "C1 controls reach no terminal raw" '! grep -aqE "$c1_raw" "$root/C1.pty" "$root/C1.show" "$root/C1.json"'
check "C1 controls shown escaped (follow, show, JSON)" 'grep -aqF "C1 | a\u009b1;31mred\u009d0;owned^Gb" "$root/C1.pty" &&
    grep -aqF "a\u009b1;31mred\u009d0;owned^Gb" "$root/C1.show" && grep -aqF "a\u009b1;31mred" "$root/C1.json"'
shown='a\xff\xfeb\xc0\xafc\xed\xa0\x80d\xf4\x90\x80\x80e'$'\xf0\x9f\x98\x80''f'$'\xc2\xa0''g\xe2\x82'
check "bytes that are not UTF-8 shown by value, characters kept" 'grep -aqF "NotUtf8 | $shown" "$root/NotUtf8.pty" &&
    grep -aqF "$shown" "$root/NotUtf8.show" && ! grep -aq $'"'"'\xff'"'"' "$root/NotUtf8.show" "$root/NotUtf8.pty"'
evs task add Root --event daily --script true >/dev/null
evs task add $'Evil\xc2\x9b2J' --event daily --after Root --script true >/dev/null
pty "$root/names" task list </dev/null
check "a name with a C1 control is shown escaped in a table" 'grep -aqF "Evil\u009b2J" "$root/names" && ! grep -aqE "$c1_raw" "$root/names"'
pty "$root/relatives" task relate Root descendants </dev/null
pty "$root/graph" graph </dev/null
for shown in relatives graph; do
    check "a name with a C1 control is shown escaped by $shown" \
        'grep -aqF "Evil\u009b2J" "$root/$shown" && ! grep -aqE "$c1_raw" "$root/$shown"'
done
check "off a terminal a name is listed as it is" 'evs task relate Root descendants | grep -aqx $'"'"'Evil\xc2\x9b2J'"'"''
evs task delete $'Evil\xc2\x9b2J' >/dev/null
evs task delete Root >/dev/null
# A mail address a task's owner gave comes back in the words of a mail not sent.
evs task add Mailed --event daily --script true --mail $'x\xc2\x9b2J@example.org' >/dev/null
pty "$root/mailed" run task Mailed </dev/null
check "a mail address with a C1 control is shown escaped by run" \
    'grep -aq "not sent" "$root/mailed" && ! grep -aqE "$c1_raw" "$root/mailed"'
evs task delete Mailed >/dev/null
check "off a terminal the output is unchanged" 'evs result show "$id" | grep -aq $'"'"'a\xff\xfeb'"'"''

# Hostile documents: none is stored, each is bad input (exit 2).
# refused NAME MESSAGE ARGS...: exit 2 with MESSAGE on standard error.
refused() {
    local name=$1 want=$2; shift 2
    "$cli" "$@" >"$root/doc.out" 2>"$root/doc.err" </dev/null
    local rc=$?
    check "$name: exit 2, $want" '[ $rc -eq 2 ] && grep -qE -- "$want" "$root/doc.err"'
}
evs task add Kept --event daily --script true >/dev/null
before_tasks=$(evs task export)
before_settings=$(evs config get)
deep=$(printf '{"a":%.0s' $(seq 70))1$(printf '}%.0s' $(seq 70))
# Table: KIND|NAME|DOCUMENT|MESSAGE; a task document goes to create, update
# and import, a settings section to config set.
task_doc='{"task_name":"New","event":"daily","operation":"true",'
settings_doc='{"type":"evornscheduler",'
while IFS='|' read -r kind name body want; do
    case $kind in
        task)
            refused "task create, $name" "$want" task create "$task_doc$body"
            refused "task update, $name" "$want" task update "${task_doc/New/Kept}$body"
            echo "{\"tasks\":[$task_doc$body]}" >"$root/import.json"
            refused "task import, $name" "$want" task import "$root/import.json" ;;
        settings) refused "config set, $name" "$want" config set "$settings_doc$body" ;;
    esac
done <<EOT
task|run state|"status":{"running":[1]}}|run state
task|last exit|"last_exit_info":{"normal":0}}|run state
task|a pid|"pid":1}|run state
task|unknown member|"colour":"red"}|unknown task member "colour"
task|misspelt member|"time_limt":5}|did you mean time_limit\?
task|too deep|"x":$deep}|nests deeper than 64
settings|unknown member|"colour":"red"}|unknown settings member "colour"
settings|misspelt member|"keep_result":3}|did you mean keep_results\?
settings|wrong type|"stop_grace":"ten"}|stop_grace must be a whole number
settings|negative count|"keep_days":-1}|keep_days must be a whole number
settings|no runs|"web_max_runs":0}|web_max_runs must be a whole number, 1 or more
settings|too deep|"x":$deep}|nests deeper than 64
EOT
check "nothing stored by a refused document" '[ "$(evs task export)" = "$before_tasks" ] && [ "$(evs config get)" = "$before_settings" ]'
check "the members a person sets still work" 'evs task update "{\"task_name\":\"Kept\",\"time_limit\":5}" && evs task show Kept --json | grep -q "\"time_limit\" : 5"'
check "known settings members are taken" 'evs config set "{\"type\":\"evornscheduler\",\"output_path\":\"logs\",\"stop_grace\":5,\"web_session_idle\":600,\"web_max_runs\":2}"'
exit $status
