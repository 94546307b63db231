#!/bin/bash
# public_host.sh HOST LIBRARY SOURCE_DIR: the exported surface of the shared
# library and a host that only includes the public header.
set -u
host=$1 lib=$2 src=$3
status=0
check() { if ! eval "$2"; then echo "FAIL: $1"; status=1; else echo "ok: $1"; fi; }

expected="configGet configSet errorNotify eventList freeConfig getExitStatus getExitTypeString
initConfig loadFile loadSqlCreate loadTableDef myto_string objectChangeFormatOwner
objectChangeTimeStamp openDb recConfigGet recCreate recDelete recListRelate recListRelateEx
recResultGetFile recUpdate recUpdateSubtree resultPostAction runByEvent runTaskOne
sharePath2VolumePath taskPostAction taskPreAction"
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWBDVRu]$/ {print $3}' | c++filt |
           sed 's/(.*//; s/\[abi:cxx11\]//' | sort -u | tr '\n' ' ')
check "exports exactly the header's operations" \
      '[ "$exported" = "$(echo $expected | tr " " "\n" | sort | tr "\n" " ")" ]' ||
      echo "exported: $exported"
check "SONAME is libevornscheduler.so.6" \
      'readelf -d "$lib" | grep -q "Library soname: \[libevornscheduler.so.6\]"'

root=$(mktemp -d /tmp/evs-public-XXXXXX)
trap 'rm -rf "$root"' EXIT
"$src/scripts/make-root" "$root"
out=$(EVORNSCHEDULER_ROOT="$root" "$host"); rc=$?
check "host opens, reads and closes the store" '[ $rc -eq 0 ]'
check "failed check printed in its layout" \
      'printf "%s" "$out" | grep -Eq "^\([0-9]+\) util:[0-9]+ \(util:[0-9]+\)Failed \[jIn.type\(\) != Json::objectValue && jIn.type\(\) != Json::nullValue\]\(.*\)$"'
exit $status
