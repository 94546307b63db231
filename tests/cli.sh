#!/bin/bash
# cli.sh CLI SOURCE_DIR: the evornscheduler command over a fresh sandbox root:
# a catalogue built from the command line, an event run, its results and
# files, a rename, and errors reported with a non-zero status.
set -u
cli=$1 src=$2
status=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; status=1; fi; }

root=$(mktemp -d /tmp/evs-cli-XXXXXX)
trap 'rm -rf "$root"' EXIT
"$src/scripts/make-root" "$root"
export EVORNSCHEDULER_ROOT=$root
install -d -m 0755 "$root/srv/logs"
echo "logs=$root/srv/logs" >> "$root/usr/vorn/etc/shares.conf"
evs() { "$cli" "$@"; }

evs config set '{"type":"evornscheduler","output_path":"logs"}'
check "config section stored" '[ "$(evs config get evornscheduler | tr -d " \n")" = "{\"output_path\":\"logs\",\"type\":\"evornscheduler\"}" ]'
check "events listed" 'evs events | grep -q "\"system_boot\""'

evs task add Fetch --event ev --script $'echo fetched\n' >/dev/null &&
evs task add Build --event ev --depends '[Fetch]' --owner nobody --script $'id -u\necho oops >&2\nexit 2\n' >/dev/null &&
evs task add Other --event ev --script 'true' >/dev/null
check "tasks created" '[ $? -eq 0 ]'
check "owner shown by name" 'evs task show Build | tr -d " \n" | grep -q "\"owner\":{\"65534\":\"nobody\"}"'
check "descendants of Fetch" '[ "$(evs task relate Fetch descendants | tr -d " \n")" = "[\"Build\"]" ]'
check "candidates of Other" '[ "$(evs task relate Other candidates | tr -d " \n")" = "[\"Fetch\",\"Build\"]" ]'

check "event run" 'evs run event ev'
results=$(evs result list | tr -d " \n")
check "three results" '[ "$(grep -o "\"result_id\"" <<<"$results" | wc -l)" -eq 3 ]'
check "times shown readable" 'grep -Eq "\"start_time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}[0-9:]{8}\"" <<<"$results"'
build_id=$(evs result list --task Build | tr -d " \n" | grep -o '"result_id":[0-9]*' | cut -d: -f2)
files=$(evs result files "$build_id" Build)
check "Build ran as nobody and failed with 2" 'evs result list --task Build | tr -d " \n" | grep -q "\"exit_info\":{\"exit_code\":2,\"exit_type\":\"normal\"}"'
check "output kept on the share" 'grep -q "\"script_out\" : \"65534\\\\noops\\\\n\"" <<<"$files"'

check "rename" 'evs task rename Fetch Get'
check "dependant follows the rename" 'evs task show Build | grep -q "\"depend_on_task\" : \"\[Get\]\""'
check "delete" 'evs task delete Get'
check "dependant no longer waits" 'evs task show Build | grep -q "\"depend_on_task\" : \"\""'

evs task show Nope >/dev/null 2>&1
check "unknown task is an error" '[ $? -ne 0 ]'
evs config set '{"no_type":1}' 2>/dev/null
check "refused settings are an error" '[ $? -ne 0 ]'
exit $status
