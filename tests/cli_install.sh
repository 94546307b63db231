#!/bin/bash
# cli_install.sh BUILD_DIR PREFIX: cmake --install (into a DESTDIR) puts the
# command in PREFIX/bin with its manual page, bash completion and the systemd
# units, and the installed command finds its libraries.
set -u
build=$1 prefix=$2
dest=$(mktemp -d /tmp/evs-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT
status=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; status=1; fi; }
DESTDIR=$dest cmake --install "$build" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
bin=$dest$prefix/bin/evornscheduler
check "command installed" '[ -x "$bin" ]'
check "manual page installed" '[ -f "$dest$prefix/share/man/man1/evornscheduler.1" ]'
check "completion installed" '[ -f "$dest$prefix/share/bash-completion/completions/evornscheduler" ]'
for unit in evornscheduler-event@.service evornscheduler-boot.service evornscheduler-shutdown.service evornscheduler-daily.timer; do
    check "$unit installed" '[ -f "$dest$prefix/lib/systemd/system/$unit" ]'
done
check "units start the installed command" 'grep -q "^ExecStart=$prefix/bin/evornscheduler run event %i" "$dest$prefix/lib/systemd/system/evornscheduler-event@.service"'
check "the command looks for its libraries where they are installed" 'readelf -d "$bin" | grep -Eq "R(UN)?PATH.*$prefix/lib"'
check "installed command runs" 'LD_LIBRARY_PATH=$dest$prefix/lib "$bin" --version | grep -q "^evornscheduler "'
check "data files at their fixed paths" '[ -f "$dest/usr/vorn/share/evornscheduler/evornscheduler-event.json" ]'
exit $status
