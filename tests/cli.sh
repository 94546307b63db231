#!/bin/bash
# cli.sh CLI SOURCE_DIR: the evornscheduler command over a fresh sandbox root,
# through a subprocess for each case: its standard output, standard error and
# exit code. A catalogue built from the command line, every check that
# refuses a task, the not-found answers, an event run with its summary and
# results, the library's lines kept off standard output, a launch that fails
# with its reason, dry runs, status, graph, export and import.
set -u
cli=$1 src=$2
status=0
. "$src/tests/cli_common.sh"
cli_sandbox evs-cli
out=$root/out err=$root/err

# Settings and events.
expect "config set" 0 '^replaced settings section evornscheduler\n$' "" -- config set '{"type":"evornscheduler","output_path":"logs"}'
expect "config get section" 0 '"output_path" : "logs"' "" -- config get evornscheduler
expect "config get of a missing section" 2 "" '^evornscheduler: config get: no settings section "nope"' -- config get nope
expect "config set without type" 2 "" 'needs a "type"' -- config set '{"no_type":1}'
expect "config set with an unknown share" 2 "" 'share "nope" in output_path is not configured \(add it to .*/usr/vorn/etc/shares.conf\)' \
    -- config set '{"type":"evornscheduler","output_path":"nope/x"}'
expect "config set of bad JSON" 2 "" 'is not valid JSON' -- config set '{"type":'
expect "events table" 0 'EVENT +KIND +SCHEDULE +NEXT +LAST +DESCRIPTION.*system_boot +system +- +- +- +System boot' "" -- events
expect "events as JSON" 0 '"event" : "daily"' "" -- events --json

# A catalogue.
expect "task add" 0 '^added task Fetch' "" -- task add Fetch --event backup_finished --script $'echo fetched\n'
expect "task add as nobody, after" 0 "added task Build" "" -- task add Build --event backup_finished --after Fetch \
    --owner nobody --script $'id -u\necho oops >&2\nexit 2\n'
expect "task add with --depends" 0 "added task Ship" "" -- task add Ship --event backup_finished --depends '[Build]' --script true
expect "task add, other root, as JSON" 0 '"owner" : "root"' "" -- task add Other --event backup_finished --script true --json
check "script from standard input" 'printf "echo from stdin\n" | "$cli" task add Piped --event daily --script-file - >/dev/null &&
    "$cli" task show Piped | grep -q "^echo from stdin"'

# Every check refuses before writing, with one line that says why.
expect "duplicate name" 2 "" 'task add: a task named "Fetch" exists already' -- task add Fetch --event daily --script true
expect "name with a slash" 2 "" 'invalid task name "a/b"' -- task add a/b --event daily --script true
expect "empty name" 2 "" 'the task name is empty' -- task add '' --event daily --script true
expect "name .." 2 "" 'invalid task name "\.\."' -- task add .. --event daily --script true
expect "name with brackets" 2 "" 'invalid task name "x\[1\]"' -- task add 'x[1]' --event daily --script true
expect "name with a control character" 2 "" 'invalid task name "a\\x09b"' -- task add $'a\tb' --event daily --script true
expect "dependency without brackets" 2 "" 'malformed dependency text "verify"' -- task add V --event daily --depends verify --script true
expect "unterminated dependency" 2 "" 'is not closed by "\]"' -- task add V --event daily --depends '[unterminated' --script true
expect "dependency on a missing task" 2 "" 'depends on "Nope", which is not a task' -- task add V --event daily --after Nope --script true
expect "self-dependency" 2 "" 'task "V" cannot depend on itself' -- task add V --event daily --depends '[V]' --script true
expect "loop" 2 "" 'depending on "Ship" would close a loop: "Ship" already waits for "Fetch"' -- task edit Fetch --after Ship
expect "unknown uid" 2 "" '^evornscheduler: task add: no user with id 12345\n$' -- task add V --event daily --owner 12345 --script true
expect "unknown user name" 2 "" 'no user named "nosuchuser"' -- task add V --event daily --owner nosuchuser --script true
expect "empty script" 2 "" 'the script is empty' -- task add V --event daily --script ' '
expect "no script" 2 "" 'give the script' -- task add V --event daily
expect "bad mail address" 2 "" 'bad mail address "-oops@x"' -- task add V --event daily --script true --mail 'a@b,-oops@x'
expect "unknown event" 2 "" 'event "backup_finishd" is not in the event list \(see: evornscheduler events; --any-event accepts it\)' \
    -- task add V --event backup_finishd --script true
expect "unknown event accepted on request" 0 "added task V" "" -- task add V --event my_event --any-event --script true
expect "bad time limit" 2 "" 'is not a duration' -- task edit V --time-limit 10x
expect "bad run-if" 2 "" 'run-if' -- task edit V --run-if always
expect "task create with an unknown owner" 2 "" 'no user named "ghost"' \
    -- task create '{"task_name":"C","event":"daily","operation":"true","owner":"ghost"}'
expect "task create" 0 '"owner" : "nobody"' "" -- task create '{"task_name":"C","event":"daily","operation":"true","owner":"nobody"}'
expect "task update of a missing task" 2 "" 'no task named "Nope"' -- task update '{"task_name":"Nope","enable":false}'
expect "task update into a loop" 2 "" 'would close a loop' -- task update '{"task_name":"Fetch","depend_on_task":"[Build]"}'
expect "rename onto a taken name" 2 "" 'a task named "Build" exists already' -- task rename Fetch Build
expect "rename to an invalid name" 2 "" 'invalid task name "x/y"' -- task rename Fetch x/y
check "nothing refused was written" '! "$cli" task list | grep -Eq "^(a/b|x/y|\.\.) "'

# Not found: exit 2 and a line that says so.
for cmd in "task show" "task delete" "task status" "task enable" "task disable" "task stop" "run task"; do
    expect "$cmd of a missing task" 2 "" "no task named \"Nope\"" -- $cmd Nope
done
expect "rename of a missing task" 2 "" 'no task named "Nope"' -- task rename Nope New
expect "edit of a missing task" 2 "" 'no task named "Nope"' -- task edit Nope --disabled
expect "result show of a missing result" 2 "" 'no result with id 999' -- result show 999
expect "result files of a missing result" 2 "" 'no result with id 999' -- result files 999 Fetch
expect "result list of a missing task" 2 "" 'no task named "Nope"' -- result list --task Nope

# Usage errors are 2, with CLI11's codes mapped.
expect "unknown command" 2 "" 'evornscheduler: .*Run .evornscheduler --help' -- bogus
expect "missing argument" 2 "" 'name is required' -- task add
expect "unknown option" 2 "" 'evornscheduler: ' -- task list --bogus
expect "help" 0 'Exit status:.*130.*EVORNSCHEDULER_ROOT.*Examples:' "" -- --help
expect "help of a subcommand" 0 'Examples:.*evornscheduler task add' "" -- task add --help
expect "version" 0 '^evornscheduler 6\.0\.0' "" -- --version

# Reading the catalogue: tables for people, JSON for machines, owners by name.
expect "task list table" 0 'NAME +EVENT +ENABLED +WAITS FOR +OWNER.*Build +backup_finished +yes +\[Fetch\] +nobody' "" -- task list
expect "global option after the command" 0 '^\[' "" -- task list --event backup_finished --json
expect "task show" 0 'waits for: +\[Fetch\].*owner: +nobody' "" -- task show Build
expect "task edit" 0 '^changed task Other\n$' "" -- task edit Other --time-limit 1h30m --run-if succeeded --mail 'ops@example.com, dev@example.com'
expect "edit kept the rest" 0 'event: +backup_finished.*run if: +succeeded.*time limit: +1h30m.*mail: +ops@example.com,dev@example.com' "" \
    -- task show Other
expect "descendants of Fetch" 0 '^Build\nShip\n$' "" -- task relate Fetch descendants
expect "candidates of Other" 0 '^Fetch\nBuild\nShip\n$' "" -- task relate Other candidates
expect "ancestors as JSON" 0 '"Build",.*"Fetch"' "" -- task relate Ship ancestors --json
expect "dry run" 0 'LEVEL +TASK +WAITS FOR.*0 +Fetch.*1 +Build +Fetch.*2 +Ship +Build' "" -- run event backup_finished --dry-run
expect "disable" 0 '^disabled task Other\n$' "" -- task disable Other
expect "dry run shows the disabled task" 0 'Other +- +skipped: disabled' "" -- run event backup_finished --dry-run
# What waits for a disabled task, directly or through others, is skipped
# with the reason too, after what it waits for.
"$cli" task add Off3 --event volume_unmounted --disabled --script true >/dev/null
"$cli" task add Wait3 --event volume_unmounted --after Off3 --script true >/dev/null
"$cli" task add Then3 --event volume_unmounted --after Wait3 --script true >/dev/null
"$cli" task add Root3 --event volume_unmounted --script true >/dev/null
expect "dry run shows what waits for a disabled task" 0 \
    '0 +Root3 +- +-\n- +Off3 +- +skipped: disabled\n- +Wait3 +- +skipped: waits for Off3, which is disabled\n- +Then3 +- +skipped: waits for Wait3, which is skipped\n' \
    "" -- run event volume_unmounted --dry-run
expect "the run's summary shows what waits for a disabled task" 0 \
    'Root3 +succeeded.*Off3 +skipped +- +- +- +disabled\n.*Wait3 +skipped +- +- +- +waits for Off3, which is disabled\n.*Then3 +skipped +- +- +- +waits for Wait3, which is skipped\nvolume_unmounted: 1 succeeded, 2 skipped, 1 disabled\n' \
    "" -- run event volume_unmounted
expect "task status says why a waiting task did not run" 0 'did not start it: waits for Off3, which is disabled' "" -- task status Wait3
for t in Then3 Wait3 Off3 Root3; do "$cli" task delete "$t" >/dev/null; done

# An event run: exit 1 because Build exits 2; the answer alone on standard
# output (no library line), one line on standard error naming the failure.
expect "event run" 1 '^Fetch +succeeded +[0-9]+ +normal 0 .*Build +failed +[0-9]+ +normal 2.*Ship +succeeded.*Other +skipped.*disabled.*backup_finished: 2 succeeded, 1 failed, 1 disabled' \
    '^evornscheduler: run event backup_finished: Build failed normal 2 after [0-9]+s\n$' -- run event backup_finished
check "no library line on standard output" '! grep -q "^([0-9]*) " "$out"'
expect "results table" 0 'ID +TASK +TRIGGER +START +DURATION +EXIT.*Build +backup_finished +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} +[0-9]+s +normal 2' "" -- result list
expect "failed results" 0 'Build' "" -- result list --failed
check "failed results hold only Build" '[ "$("$cli" result list --failed | wc -l)" -eq 2 ]'
expect "last result" 0 'Ship' "" -- result list --last 1
check "--last 1 is one row" '[ "$("$cli" result list --last 1 | wc -l)" -eq 2 ]'
expect "results since a time to come" 0 '^ID[^\n]*\n$' "" -- result list --since '2999-01-01'
expect "bad --since" 2 "" 'is neither a time ago' -- result list --since yesterday
# An open result whose engine died (its helper gone, no exit-code file
# locked) is told from a live run's until the next engine records it.
sh -c 'exit 0' & dead=$!; wait "$dead"
sqlite3 "$root/usr/vorn/etc/evornscheduler/evornscheduler.db" \
    "INSERT INTO task_result (task_name, trigger_event, start_time, pid) VALUES ('Orphan', 'on_demand', strftime('%s', 'now'), $dead), ('Alive', 'on_demand', strftime('%s', 'now'), $$)"
expect "a dead engine's open result" 0 'Orphan +on_demand +[^\n]* +- +engine gone, recorded at next run\n' "" -- result list --last 2
expect "a live run's open result" 0 'Alive +on_demand +[^\n]* +- +running\n' "" -- result list --last 2
orphan_id=$(sqlite3 "$root/usr/vorn/etc/evornscheduler/evornscheduler.db" "SELECT result_id FROM task_result WHERE task_name = 'Orphan'")
alive_id=$(sqlite3 "$root/usr/vorn/etc/evornscheduler/evornscheduler.db" "SELECT result_id FROM task_result WHERE task_name = 'Alive'")
expect "result show of a dead engine's open result" 0 'stop: +\(engine gone, recorded at next run\)' "" -- result show "$orphan_id"
expect "result show of a live run's open result" 0 'stop: +\(running\)' "" -- result show "$alive_id"
"$cli" task add Orphan --event daily --script true >/dev/null
expect "task status of a dead engine's open result" 0 "open run: +#$orphan_id since [^\n]*: engine gone, recorded at next run" "" -- task status Orphan
"$cli" task delete Orphan >/dev/null
sqlite3 "$root/usr/vorn/etc/evornscheduler/evornscheduler.db" "DELETE FROM task_result WHERE task_name IN ('Orphan', 'Alive')"
# Counts and ids that are not whole numbers are answered in words.
while IFS='|' read -r cmd opt value want; do
    expect "$cmd $opt $value" 2 "" "^evornscheduler: $opt: $value is not $want\n" -- $cmd $opt "$value"
done <<'CASES'
result list|--last|x|a positive whole number
result list|--last|0|a positive whole number
result list|--last|1.5|a positive whole number
result list|--last|-1|a positive whole number
result prune|--keep|x|a whole number, 0 or more
result prune|--keep|-1|a whole number, 0 or more
result prune|--days|2.5|a whole number, 0 or more
CASES
expect "result show x" 2 "" '^evornscheduler: id: x is not a positive whole number\n' -- result show x
expect "result files x" 2 "" '^evornscheduler: result-id: x is not a positive whole number\n' -- result files x
# The JSON lists are whole documents (printed a record at a time), with the
# rows of the tables, oldest result first.
json_count='node -e "const a = JSON.parse(require(\"fs\").readFileSync(0)); const ids = a.map((r) => r.result_id); if (ids.some((id, i) => i > 0 && id <= ids[i - 1])) process.exit(1); console.log(a.length)"'
check "results as JSON, as many as in the table, oldest first" '[ "$("$cli" result list --json | eval "$json_count")" -eq $(( $("$cli" result list | wc -l) - 1 )) ]'
check "failed results as JSON" '[ "$("$cli" result list --failed --last 1 --json | eval "$json_count")" -eq 1 ]'
check "tasks as JSON, as many as in the table" '[ "$("$cli" task list --json | eval "$json_count")" -eq $(( $("$cli" task list | wc -l) - 1 )) ]'
check "an empty JSON list" '[ "$("$cli" result list --since 2999-01-01 --json)" = "[]" ]'
build_id=$("$cli" result list --task Build --json | grep -o '"result_id" : [0-9]*' | grep -o '[0-9]*$')
expect "result show" 0 'task: +Build.*exit: +normal 2.*--- script ---.*id -u.*--- output ---.*65534.*oops' "" -- result show "$build_id"
expect "result files" 0 '"script_out" : "65534\\noops\\n"' "" -- result files "$build_id" Build
expect "task status" 0 'waits for: +Fetch.*waited for by: +Ship.*live run: +none.*last run: +#[0-9]+ normal 2' "" -- task status Build
expect "status says why a task did not run" 0 'did not start it: disabled' "" -- task status Other
# A task added after the last event run: that call could not have started it.
"$cli" task add Later --event backup_finished --script true >/dev/null
expect "status of a task added after its event's last run" 0 \
    'last backup_finished: [^\n]*did not start it: it has no result at all: added after that call' "" -- task status Later
check "no launch failure is blamed on that call" '! "$cli" task status Later | grep -q "launch failed"'
"$cli" task delete Later >/dev/null
expect "graph" 0 'digraph evornscheduler.*"Build" \[label="Build\\nbackup_finished\\nlast: normal 2", style="rounded", color=red.*"Other" \[[^]]*dashed.*"Fetch" -> "Build"' "" -- graph
expect "graph of an event" 0 '"Piped"' "" -- graph --event daily
check "graph of an event leaves the others out" '! "$cli" graph --event daily | grep -q Fetch'
expect "stop without a live run" 2 "" 'task "Fetch" has no live run' -- task stop Fetch

# With -v the library's lines go to standard error; -d adds diagnostics.
expect "verbose run" 0 "*" '\([0-9]+\) evornscheduler_lib:[0-9]+ .*jTaskArray size=1' -- -d run task Fetch
check "still nothing of the library on standard output" '! grep -q "^([0-9]*) " "$out"'

# run_if and time limits as the command shows them: a task that waits only for
# success is skipped with the reason, one that waits for the end still runs;
# a run past its time limit is stopped and recorded by its signal.
"$cli" task add Check --event ups_on_battery --script 'exit 1' >/dev/null
"$cli" task add OnlyIfOk --event ups_on_battery --after Check --run-if succeeded --script true >/dev/null
"$cli" task add Anyway --event ups_on_battery --after Check --script true >/dev/null
expect "dry run notes run-if" 0 'OnlyIfOk +Check +only if they succeeded' "" -- run event ups_on_battery --dry-run
expect "run-if succeeded skips" 1 'Check +failed.*OnlyIfOk +skipped +- +- +- +Check did not succeed \(run if succeeded\).*Anyway +succeeded' \
    'Check failed normal 1.*\(and 1 more; see the summary\)' -- run event ups_on_battery
"$cli" task add Runaway --event network_down --time-limit 2s --script 'sleep 30' >/dev/null
expect "time limit" 1 '"task":"Runaway".*"exit":"by_signal (9|15)"' '*' -- run event network_down --json
check "time limit within limit, grace and a cycle" '[ "$(grep -o "\"duration\":[0-9]*" "$out" | head -1 | cut -d: -f2)" -le 15 ]'
check "the time limit is the run's end reason" 'grep -q "\"end\":\"ended by its time limit after " "$out" &&
    evs result list --task Runaway --json | grep -q "\"end_reason\" : \"time_limit\""'
check "result show says the end in words" 'evs result show "$(evs result list --task Runaway --json | grep -o "\"result_id\" : [0-9]*" | grep -o "[0-9]*$")" |
    grep -q "^end: *ended by its time limit after "'
check "an ordinary end has no end reason" '! evs result list --task Check --json | grep -q end_reason'

# Pruning old results with their run directories.
expect "prune needs a bound" 2 "" 'give --keep N or --days D \(or both\), or bound the history in the settings with keep_results or keep_days' -- result prune
expect "prune dry run" 0 'ID +TASK +START +RUN DIRECTORY.*Fetch.*would remove 1 result' "" -- result prune --keep 1 --task Fetch --dry-run
check "a dry run removes nothing" '[ "$(ls "$root/srv/logs/Fetch" | wc -l)" -eq 2 ] && [ "$("$cli" result list --task Fetch | wc -l)" -eq 3 ]'
expect "prune" 0 'removed 1 result' "" -- result prune --keep 1 --task Fetch
check "the older run and its directory are gone" '[ "$(ls "$root/srv/logs/Fetch" | wc -l)" -eq 1 ] && [ "$("$cli" result list --task Fetch | wc -l)" -eq 2 ]'
check "other tasks keep theirs" '[ "$("$cli" result list --task Build | wc -l)" -eq 2 ]'
# Without a bound on the line, the bounds of the settings, those the run
# loop prunes by after each recorded run.
"$cli" run task Ship >/dev/null
while IFS='|' read -r rc bounds want_out want_err; do
    "$cli" config set "{\"type\":\"evornscheduler\",\"output_path\":\"logs\",$bounds}"
    expect "prune by the settings' $bounds" "$rc" "$want_out" "$want_err" -- result prune --task Ship
done <<'CASES'
2|"keep_results":0,"keep_days":0||give --keep N or --days D .*keep_results or keep_days
0|"keep_days":36500|^removed 0 results\n$|
0|"keep_results":1|Ship.*\nremoved 1 result\n$|
CASES
check "prune by the settings kept the newest" '[ "$("$cli" result list --task Ship | wc -l)" -eq 2 ]'
"$cli" config set '{"type":"evornscheduler","output_path":"logs"}'

# An event without a task to start: nothing ran is a failure unless allowed.
expect "empty event" 1 "" 'no enabled task of event "usb_copy_button" waits for nothing, so nothing ran' -- run event usb_copy_button
expect "empty event allowed" 0 "" "" -- run event usb_copy_button --allow-empty
expect "unknown event run" 2 "" 'event "nope" is not in the event list' -- run event nope

# A launch that fails: its reason, not a source expression; what waits for it
# is skipped with the reason.
sed -i '/^logs=/d' "$root/usr/vorn/etc/shares.conf"
expect "launch failure" 1 'Fetch +not_started.*launch failed: share "logs" in output_path is not configured' \
    '^evornscheduler: run task Fetch: Fetch not started: launch failed: share "logs" in output_path is not configured \(add it to [^ ]*/usr/vorn/etc/shares.conf\)\n$' \
    -- run task Fetch
"$cli" task add Root2 --event volume_mounted --script true >/dev/null
"$cli" task add Dep2 --event volume_mounted --after Root2 --script true >/dev/null
expect "waiting task of a task that did not start" 1 'Root2 +not_started.*Dep2 +skipped +- +- +- +waiting for Root2, which did not start' \
    'Root2 not started: launch failed: share "logs".*\(and 1 more; see the summary\)' -- run event volume_mounted
echo "logs=$root/srv/logs" >> "$root/usr/vorn/etc/shares.conf"
# What only the library finds out (a file where the task's directory goes)
# comes from the call's report, in its words; no line of its log is shown.
"$cli" task add Blocked2 --event volume_mounted --script true >/dev/null
printf 'not a directory\n' > "$root/srv/logs/Blocked2"
expect "a launch failure only the library knows" 1 \
    'Blocked2 +not_started +- +- +- +launch failed: unsafe directory refused, path=[^ ]*/srv/logs/Blocked2: not a directory; remove it \(for the run directory [^ ]*/srv/logs/Blocked2/[0-9]+/\)\n' \
    'Blocked2 not started: launch failed: unsafe directory refused' -- run task Blocked2
rm -f "$root/srv/logs/Blocked2"
"$cli" task delete Blocked2 >/dev/null
# A task whose owner was removed after it was added: the run ends at once,
# and the failure names the owner, not only the exit.
"$cli" task add Ghost --event daily --script true >/dev/null
sqlite3 "$root/usr/vorn/etc/evornscheduler/evornscheduler.db" "UPDATE task SET owner = 12345 WHERE task_name = 'Ghost'"
expect "run of a task whose owner is gone" 1 'Ghost +failed +[0-9]+ +normal 126 +[0-9]+s +no user with id 12345 \(change the owner with task edit --owner\)' \
    '^evornscheduler: run task Ghost: Ghost failed normal 126 after [0-9]+s: no user with id 12345 \(change the owner with task edit --owner\)\n$' \
    -- run task Ghost
"$cli" task delete Ghost >/dev/null

# Export reads back with import; all or nothing.
"$cli" task export > "$root/export.json"
check "export names owners" 'grep -q "\"owner\" : \"nobody\"" "$root/export.json"'
expect "import of existing tasks" 2 "" 'a task named "Fetch" exists already.*nothing imported' -- task import "$root/export.json"
for t in $("$cli" task list --json | grep -o '"task_name" : "[^"]*"' | cut -d'"' -f4); do "$cli" task delete "$t" >/dev/null; done
expect "catalogue empty" 0 '^NAME[^\n]*\n$' "" -- task list
expect "import refuses an unknown event" 2 "" 'event "my_event" is not in the event list.*nothing imported' -- task import "$root/export.json"
expect "import" 0 'imported [0-9]+ tasks' "" -- task import "$root/export.json" --any-event
check "export after import is the same" '"$cli" task export | cmp -s - "$root/export.json"'
echo '{"tasks":[{"task_name":"Made","event":"daily","operation":"true","depend_on_task":"[Hand]"},{"task_name":"Hand","event":"daily","operation":"true","owner":"nobody"}]}' > "$root/hand.json"
expect "import of a hand-written file, dependants after what they wait for" 0 'imported 2 tasks' "" -- task import "$root/hand.json"
expect "hand-written task has the defaults of task add" 0 'enabled: +yes.*owner: +nobody' "" -- task show Hand
# A loop in the file is named as one: the file's tasks count as existing.
while IFS='|' read -r name tasks want; do
    echo "{\"tasks\":[$tasks]}" > "$root/loop.json"
    expect "import of $name" 2 "" "$want" -- task import "$root/loop.json"
done <<'CASES'
a loop of two|{"task_name":"L1","event":"daily","operation":"true","depend_on_task":"[L2]"},{"task_name":"L2","event":"daily","operation":"true","depend_on_task":"[L1]"}|^evornscheduler: task import: depending on "L2" would close a loop: "L2" already waits for "L1" \(task "L1"; nothing imported\)\n$
a loop of three behind a waiting task|{"task_name":"W","event":"daily","operation":"true","depend_on_task":"[L1]"},{"task_name":"L1","event":"daily","operation":"true","depend_on_task":"[Hand][L2]"},{"task_name":"L2","event":"daily","operation":"true","depend_on_task":"[L3]"},{"task_name":"L3","event":"daily","operation":"true","depend_on_task":"[L1]"}|depending on "L2" would close a loop: "L2" already waits for "L1" \(task "L1"; nothing imported\)
a task missing beside a loop|{"task_name":"L1","event":"daily","operation":"true","depend_on_task":"[Nope]"},{"task_name":"L2","event":"daily","operation":"true","depend_on_task":"[L1]"}|depends on "Nope", which is not a task \(task "L1"; nothing imported\)
a task waiting for itself|{"task_name":"L1","event":"daily","operation":"true","depend_on_task":"[L1]"}|task "L1" cannot depend on itself
CASES
check "nothing of a refused import was written" '! "$cli" task list | grep -Eq "^(L1|L2|L3|W) "'
# A task refused after others were stored in the same change takes them back.
echo '{"tasks":[{"task_name":"Fine","event":"daily","operation":"true"},{"task_name":"Late","event":"no_such_event","operation":"true"}]}' > "$root/late.json"
expect "import refused at its second task" 2 "" 'event "no_such_event" is not in the event list.*nothing imported' -- task import "$root/late.json"
check "the first task of a refused import is not kept" '! "$cli" task list | grep -Eq "^Fine "'

# Rename and delete keep the dependants' texts.
expect "rename" 0 '^renamed task Fetch to Get; rewrote what Build waits for\n$' "" -- task rename Fetch Get
expect "dependant follows the rename" 0 'waits for: +\[Get\]' "" -- task show Build
expect "delete" 0 '^deleted task Get; removed it from what Build waits for\n$' "" -- task delete Get
expect "dependant no longer waits" 0 'waits for: +-' "" -- task show Build
# make-root warns when a directory above the root is closed to other users:
# a task of nobody cannot reach the root's tmp/ and shares then.
closed=$(mktemp -d /tmp/evs-closed-XXXXXX)
chmod 0700 "$closed"
"$src/scripts/make-root" "$closed/root" 2>"$err" >/dev/null
check "make-root warns about a closed parent" 'grep -q "make-root: warning: $closed is closed to other users (mode 700)" "$err"'
check "make-root says nothing for an open one" '"$src/scripts/make-root" "$root" 2>&1 >/dev/null | wc -c | grep -qx 0'
EVORNSCHEDULER_ROOT=$closed/root "$cli" task add N --event daily --owner nobody --script "cd '$closed/root/tmp'" >/dev/null
check "a nobody task below the closed parent cannot reach the root" 'EVORNSCHEDULER_ROOT=$closed/root "$cli" run task N --json 2>/dev/null | grep -q "\"state\":\"failed\""'
rm -rf "$closed"

# --help at every level names an example.
noexample=""
for cmd in events graph "event list" "event show" "config get" "config set" "run event" "run task"; do
    "$cli" $cmd --help | grep -q "^Examples:" || noexample="$noexample [$cmd]"
done
for group in task result event; do
    for sub in $("$cli" $group --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NF > 1 && $1 != "Subcommands:" {print $1}'); do
        "$cli" $group $sub --help | grep -q "^Examples:" || noexample="$noexample [$group $sub]"
    done
done
check "every command's help has examples${noexample:+ (missing:$noexample)}" '[ -z "$noexample" ]'

# The manual page and the completion know every command that --help lists.
subcommands() { "$cli" "$@" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NF > 1 && $1 != "Subcommands:" {print $1}'; }
missing=""
for group in config task run result event; do
    for sub in $(subcommands "$group"); do
        grep -q "^\.BI\? \"$group $sub" "$src/cli/evornscheduler.1" || grep -q "$group $sub" "$src/cli/evornscheduler.1" || missing="$missing man:$group-$sub"
        grep -Eq "subs=\"[^\"]*\<$sub\>" "$src/cli/evornscheduler.bash-completion" || missing="$missing completion:$group-$sub"
    done
done
check "manual page and completion list every command${missing:+ (missing:$missing)}" '[ -z "$missing" ]'
check "manual page renders without warnings" '[ -z "$(groff -man -ww -z "$src/cli/evornscheduler.1" 2>&1)" ]'
# The completion offers, after each command, the options its --help lists
# (and the global ones) and no others.
completed() {
    bash -c 'source /usr/share/bash-completion/bash_completion; source "$1/cli/evornscheduler.bash-completion"; shift
        COMP_WORDS=(evornscheduler "$@" -); COMP_CWORD=$(( $# + 1 )); COMP_LINE="evornscheduler $* -"; COMP_POINT=${#COMP_LINE}
        _evornscheduler evornscheduler - "${COMP_WORDS[COMP_CWORD-1]}"; printf "%s\n" "${COMPREPLY[@]}"' _ "$src" "$@" |
        grep -vxE -- '-v|--verbose|-d|--debug|--json|-h|--help|-V|--version' | sort
}
helped() { "$cli" "$@" --help | sed -n '/^Options:/,/^$/p' | grep -oE -- '^ +-[^ ]+' | tr ',' '\n' | tr -d ' ' |
    grep -vxE -- '-h|--help' | sort; }
offered=""
for cmd in events graph $(for group in config task run result event; do for sub in $(subcommands "$group"); do echo "$group:$sub"; done; done); do
    words=${cmd/:/ }
    [ "$(completed $words X)" = "$(helped $words)" ] || offered="$offered [$words: $(completed $words X | tr '\n' ' ')]"
done
check "completion offers each command's options${offered:+ (differs:$offered)}" '[ -z "$offered" ]'
check "completion offers task names" 'bash -c "source /usr/share/bash-completion/bash_completion; source \"$src/cli/evornscheduler.bash-completion\";
    PATH=\"$(dirname "$cli"):\$PATH\"; COMP_WORDS=(evornscheduler task show Bu); COMP_CWORD=3; COMP_LINE=\"evornscheduler task show Bu\"; COMP_POINT=\${#COMP_LINE}; _evornscheduler evornscheduler Bu show;
    [ \"\${COMPREPLY[*]}\" = Build ]"'

# A completion mail that cannot be handed over is told on the run's result
# and in the summary line; one handed over leaves no trace there.
# Each case: name | mail.conf | the mail failure expected ("" for none).
printf '#!/bin/sh\ncat > "%s/mailed.$$"\n' "$root" > "$root/fake-sendmail"
chmod 0755 "$root/fake-sendmail"
mailconf=$root/usr/vorn/etc/mail.conf
cp "$mailconf" "$root/mail.conf.kept"
"$cli" task add Mailed --event daily --mail ops@example.com --script true >/dev/null
while IFS='|' read -r name conf want; do
    printf "$conf" > "$mailconf"
    "$cli" run task Mailed > "$root/mail.out" 2> "$root/mail.err"
    mail_rc=$?
    last=$("$cli" result list --task Mailed --last 1 --json)
    id=$(printf '%s' "$last" | grep -o '"result_id" : [0-9]*' | grep -o '[0-9]*$')
    if [ -n "$want" ]; then
        check "mail $name: on the result" '[ $mail_rc -eq 0 ] && printf "%s" "$last" | grep -qF "\"mail_failure\" : \"$want\""'
        check "mail $name: in the summary line" 'grep -qF "$want" "$root/mail.out"'
        check "mail $name: in result show" 'evs result show "$id" | grep -qF "mail:      $want"'
    else
        check "mail $name: nothing told" '[ $mail_rc -eq 0 ] && ! printf "%s" "$last" | grep -q mail_failure && ! grep -q "not sent" "$root/mail.out"'
    fi
done <<EOF_CASES
no sendmail|sendmail=$root/no-sendmail\\nfrom=scheduler@localhost\\n|mail to ops@example.com not sent: no sendmail at $root/no-sendmail
no sendmail set|from=scheduler@localhost\\n|mail to ops@example.com not sent: no sendmail= in $mailconf
no sender|sendmail=$root/fake-sendmail\\n|mail to ops@example.com not sent: no from= sender address in $mailconf
handed over|sendmail=$root/fake-sendmail\\nfrom=scheduler@localhost\\n|
EOF_CASES
# A sendmail that hangs before it reads, then fails: the run is recorded and
# the command ends while it still hangs, and nothing is told (a failure after
# the hand-over is not seen).
printf '#!/bin/sh\ni=0; until [ -e "%s/sendmail.go" ] || [ $i -ge 1200 ]; do sleep 0.05; i=$((i+1)); done\ncat > /dev/null; touch "%s/sendmail.done"; exit 75\n' \
    "$root" "$root" > "$root/hanging-sendmail"
chmod 0755 "$root/hanging-sendmail"
printf 'sendmail=%s\nfrom=scheduler@localhost\n' "$root/hanging-sendmail" > "$mailconf"
"$cli" run task Mailed > "$root/mail.out" 2> "$root/mail.err"
mail_rc=$?
check "mail to a hanging sendmail: the command ended before it did" '[ $mail_rc -eq 0 ] && [ ! -e "$root/sendmail.done" ]'
last=$("$cli" result list --task Mailed --last 1 --json)
check "mail to a hanging sendmail: recorded, nothing told" 'printf "%s" "$last" | grep -q "\"exit_type\" : \"normal\"" &&
    ! printf "%s" "$last" | grep -q mail_failure && ! grep -q "not sent" "$root/mail.out"'
touch "$root/sendmail.go"
i=0; until [ -e "$root/sendmail.done" ] || [ $i -ge 600 ]; do sleep 0.05; i=$((i+1)); done
check "mail to a hanging sendmail: it read the message once let go" '[ -e "$root/sendmail.done" ]'
cp "$root/mail.conf.kept" "$mailconf"

# The whole store read for damage: intact, then with a page overwritten
# (the quick check at opening has passed in this boot, so only this finds it).
expect "check of an intact store" 0 '^the store is intact\n$' '' -- check
db=$root/usr/vorn/etc/evornscheduler/evornscheduler.db
head -c 4096 /dev/zero | tr '\0' '\245' | dd of="$db" bs=4096 seek=3 conv=notrunc status=none
expect "check of a damaged store" 2 '' 'check: \*\*\* in database main .*check: the store is damaged: restore it from a backup\n$' -- check
exit $status
