#!/bin/bash
# cli_pty.sh CLI SOURCE_DIR: the command under a pseudo-terminal (script(1)):
# live progress drawn in place, Ctrl-C typed at the terminal (the runs are
# stopped and recorded, their state printed, exit 130), SIGTERM (143), a
# second Ctrl-C that kills at once, and task stop from another command.
set -u
cli=$1 src=$2
status=0
. "$src/tests/cli_common.sh"
cli_sandbox evs-pty
# session_gone SID: no live process (zombies aside) is left in the session,
# within 5 s (under load the last ones take a moment to go).
session_gone() {
    for _ in $(seq 50); do
        ps -e -o sid=,stat= | awk -v s="$1" '$1 == s && $2 !~ /^Z/' | grep -q . || return 0
        sleep 0.1
    done
    return 1
}
# wait_until CONDITION: waits until the shell condition holds (30 s at most).
wait_until() {
    for _ in $(seq 300); do
        eval "$1" && return 0
        sleep 0.1
    done
    return 1
}
# seen FILE PATTERN: FILE (a terminal log, say) holds a line matching PATTERN.
seen() { grep -Eq -- "$2" "$1" 2>/dev/null; }
# ended LOG: the command under pty has ended (its exit code is written).
ended() { grep -q . "$1.rc" 2>/dev/null; }
# outputs_with TASK TEXT: how many kept outputs of the task's runs hold TEXT.
outputs_with() { grep -ls -- "$2" "$root"/srv/logs/"$1"/*/output.log | wc -l; }
# live_pid TASK: the pid of the task's live run, once there is one (10 s at most).
live_pid() {
    local pid=""
    for _ in $(seq 100); do
        pid=$("$cli" task status "$1" --json 2>/dev/null | grep -o '"pid" : [0-9]*' | grep -o '[0-9]*$')
        [ -n "$pid" ] && break
        sleep 0.1
    done
    echo "$pid"
}

evs config set '{"type":"evornscheduler","output_path":"logs"}'
evs task add Fetch --event backup_finished --script $'echo one\nsleep 2\necho two\n' >/dev/null
evs task add Build --event backup_finished --after Fetch --script $'echo built\n' >/dev/null
evs task add Slow --event daily --script $'echo started\nexec sleep 60\n' >/dev/null
evs task add Stubborn --event daily --script $'trap "" TERM\necho stubborn\nsleep 60 & wait; sleep 60\n' >/dev/null


# Live progress: one line per task, redrawn in place, then the summary.
pty "$root/live" run event backup_finished --follow </dev/null
check "progress exit code" '[ "$(cat "$root/live.rc")" = 0 ]'
check "progress lines drawn in place" 'grep -q $'"'"'\x1b\[2A'"'"' "$root/live"'
check "a running line" 'grep -Eq "Fetch +running [0-9]+s \(pid [0-9]+\)" "$root/live"'
check "a waiting line" 'grep -Eq "Build +waiting for Fetch" "$root/live"'
check "final lines" 'grep -Eq "Fetch +done normal 0 in [0-9]+s  #1" "$root/live" && grep -Eq "Build +done normal 0" "$root/live"'
check "followed output" 'grep -q "Fetch | one" "$root/live" && grep -q "Fetch | two" "$root/live" && grep -q "Build | built" "$root/live"'
check "summary" 'grep -q "backup_finished: 2 succeeded" "$root/live"'

# More tasks than the terminal has rows: a count line and the tasks that are
# running or did not succeed, so that what is drawn again stays on screen.
for i in $(seq 1 30); do evs task add "Many$i" --event usb_disk_attached --script true >/dev/null; done
script -qfe -c "stty rows 10 cols 80; $(printf '%q ' "$cli") run event usb_disk_attached" "$root/many" >/dev/null </dev/null
check "a condensed view on a small terminal" 'grep -q "30 tasks: 30 succeeded" "$root/many" && ! grep -Eq "^  Many[0-9]+ +done" "$root/many"'
check "never more lines drawn than the terminal has" '! grep -q $'"'"'\x1b\[[1-9][0-9]A'"'"' "$root/many"'

# What a task writes cannot drive root's terminal: control characters in its
# output are shown, not sent.
evs task add Noisy --event volume_mounted --script $'printf "ok\\033]0;owned\\007\\n"' >/dev/null
run_id=$(evs run task Noisy --json 2>/dev/null | grep -o '"result_id":[0-9]*' | head -1 | cut -d: -f2)
pty "$root/noisy" result show "$run_id" </dev/null
check "escape sequences of a run's output are shown, not sent" 'grep -q "ok^\[\]0;owned^G" "$root/noisy" && ! grep -q $'"'"'\x1b\]0;owned'"'"' "$root/noisy"'
check "off a terminal the output is unchanged" 'evs result show "$run_id" | grep -q $'"'"'ok\x1b\]0;owned\x07'"'"''

# Do the runs lead their own session (their group is what a stop signals)?
evs run task Slow >/dev/null 2>&1 &
runner=$!
pid=$(live_pid Slow)
check "a run leads a session of its own" '[ -n "${pid:-}" ] && [ "$(ps -o sid= -p "$pid" | tr -d " ")" = "$pid" ]'
check "task status shows the live run" 'evs task status Slow | grep -Eq "live run: +pid $pid since [0-9]{4}-"'
evs run task Slow > "$root/busy.out" 2> "$root/busy.err"
busy_rc=$?
check "a second run of a busy task is not started, exit 1" '[ $busy_rc -eq 1 ] && grep -Eq "Slow +not_started.*already running \(pid $pid\)" "$root/busy.out" &&
    grep -q "Slow not started: already running" "$root/busy.err"'
# task stop from another command: the whole group ends, the engine records it.
check "task stop" 'evs task stop Slow --grace 2s > "$root/stop.out" && grep -Eq "Slow pid [0-9]+: stopped, recorded" "$root/stop.out"'
check "stop recorded as by_signal 15" 'grep -q "recorded as by_signal 15" "$root/stop.out"'
check "the stop is the run's end reason, with who" 'evs result list --task Slow --last 1 --json | grep -q "\"end_reason\" : \"stopped:command\"" &&
    evs result list --task Slow --last 1 --json | grep -q "\"end\" : \"stopped by the administrator (command) after "'
wait $runner
stop_rc=$?
check "the stopped run's command exits 1" '[ $stop_rc -eq 1 ]'
check "no sleep of the run is left" 'session_gone "$pid"'

# Ctrl-C at the terminal: the run is stopped and recorded, exit 130.
# The Ctrl-C is typed once the run is drawn as running; the terminal stays
# open until the command has ended.
(wait_until 'seen "$root/int" "Slow +running"'; printf '\003'; wait_until 'ended "$root/int"') | pty "$root/int" run task Slow
check "Ctrl-C exits 130" '[ "$(cat "$root/int.rc")" = 130 ]'
check "Ctrl-C said what it does" 'grep -q "interrupted: stopping the runs of this call" "$root/int"'
check "the run's end recorded" '[ -z "$(evs task status Slow --json | grep -o "\"pid\" : [0-9]*")" ]'
check "the run's state printed" 'grep -Eq "Slow +failed by_signal 15" "$root/int"'
check "the run recorded" 'evs result list --task Slow --last 1 | grep -q "by_signal 15"'
check "the interrupt is the run's end reason" 'evs result list --task Slow --last 1 --json | grep -q "\"end_reason\" : \"interrupted\"" &&
    grep -Eq "Slow +failed by_signal 15 .*interrupted: the call was stopped" "$root/int"'

# A second Ctrl-C kills at once a script that ignores SIGTERM.
# The first Ctrl-C once the script has said it ignores SIGTERM, the second
# once the command has said it is stopping. The grace is far longer than the
# test may take: only the second Ctrl-C can bring the SIGKILL. Should the run
# outlive the wait, a third Ctrl-C lets the command leave without it.
(wait_until 'seen "$root/kill" "Stubborn \| stubborn"'; printf '\003'
 wait_until 'seen "$root/kill" "interrupted: stopping the runs"'; printf '\003'
 wait_until 'ended "$root/kill"' || { printf '\003'; wait_until 'ended "$root/kill"'; }) |
    pty "$root/kill" run task Stubborn --grace 3600s --follow
check "second Ctrl-C exits 130" '[ "$(cat "$root/kill.rc")" = 130 ]'
check "second Ctrl-C said it kills" 'grep -q "killing the runs of this call" "$root/kill" && ! grep -q "leaving at once" "$root/kill"'
check "second Ctrl-C killed the run: recorded as by_signal 9" 'evs result list --task Stubborn --last 1 | grep -q "by_signal 9"'
# The script ignores the SIGTERM; the SIGKILL ends it and its helper.
check "killed run recorded" 'grep -Eq "Stubborn +failed by_signal 9" "$root/kill"'
spid=$(grep -Eo "Stubborn +running [0-9]+s \(pid [0-9]+" "$root/kill" | tail -1 | grep -Eo "[0-9]+$")
check "nothing of the killed run is left" '[ -n "$spid" ] && session_gone "$spid"'

# SIGTERM to the command: 143, and after the grace SIGKILL.
# The SIGTERM once the script has said it ignores it (its output kept).
kept=$(outputs_with Stubborn stubborn)
"$cli" run task Stubborn --grace 1s --json > "$root/term.out" 2>/dev/null &
runner=$!
wait_until '[ "$(outputs_with Stubborn stubborn)" -gt "$kept" ]'
kill -TERM $runner
wait $runner
term_rc=$?
check "SIGTERM exits 143" '[ $term_rc -eq 143 ]'
check "the run recorded as stopped" 'grep -Eq "\"exit\":\"by_signal 9\"" "$root/term.out"'
tpid=$(grep -Eo '"pid":[0-9]+' "$root/term.out" | head -1 | grep -Eo "[0-9]+$")
check "the run killed after the grace" '[ -n "$tpid" ] && session_gone "$tpid"'
# What the call printed of the run agrees with its record: stopped by the
# interrupt, killed no sooner than the grace (1 s after the SIGTERM), and a
# duration that fits its start and stop (each cut to the second).
evs result list --task Stubborn --last 1 --json > "$root/term.result"
check "the stopped run's end, reason and duration" 'python3 -c "
import json, sys, time
run = json.loads(open(sys.argv[1]).readline())
stored = json.load(open(sys.argv[2]))[0]
second = lambda text: time.mktime(time.strptime(text, \"%Y-%m-%d %H:%M:%S\"))
assert run[\"state\"] == \"failed\" and run[\"end_reason\"] == \"interrupted\", run
assert stored[\"result_id\"] == run[\"result_id\"] and stored[\"end_reason\"] == \"interrupted\", stored
assert stored[\"duration_ms\"] >= 1000, stored
assert isinstance(run[\"duration\"], int) and abs(run[\"duration\"] - (second(run[\"stop\"]) - second(run[\"start\"]))) <= 1, run
" "$root/term.out" "$root/term.result"'

# SIGHUP (the terminal closed): the runs are stopped and recorded, 129.
"$cli" run task Slow --json > "$root/hup.out" 2>/dev/null &
runner=$!
hpid=$(live_pid Slow)
kill -HUP $runner
wait $runner
hup_rc=$?
check "SIGHUP exits 129" '[ $hup_rc -eq 129 ]'
check "the run recorded as stopped after SIGHUP" 'grep -Eq "\"exit\":\"by_signal 15\"" "$root/hup.out" &&
    [ -n "$hpid" ] && session_gone "$hpid"'

# Ctrl-C during a chain: nothing more of the call starts, not even what
# waits for the stopped run (its script must not run at all).
evs task add Verify --event network_down --script $'echo verifying\nexec sleep 60\n' >/dev/null
evs task add Prune --event network_down --after Verify --script "touch '$root/pruned'" >/dev/null
evs task add Report --event network_down --after Prune --script "touch '$root/reported'" >/dev/null
(wait_until 'seen "$root/chain" "Verify +running"'; printf '\003'; wait_until 'ended "$root/chain"') | pty "$root/chain" run event network_down
check "Ctrl-C of an event run exits 130" '[ "$(cat "$root/chain.rc")" = 130 ]'
check "the stopped run recorded" 'grep -Eq "Verify +failed by_signal 15" "$root/chain"'
check "what waits for it did not start" '[ ! -e "$root/pruned" ] && [ ! -e "$root/reported" ] &&
    [ "$(evs result list --task Prune --json)" = "[]" ]'
check "and is shown as not started by the interrupt" 'grep -Eq "Prune +.*interrupted" "$root/chain"'
exit $status
