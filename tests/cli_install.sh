#!/bin/bash
# cli_install.sh BUILD_DIR PREFIX: the install rules (into a DESTDIR) put the
# command in PREFIX/bin with its manual page, bash completion and the systemd
# units, and the run helper at its fixed path; the installed command finds
# its libraries.
set -u
build=$1 prefix=$2
dest=$(mktemp -d /tmp/evs-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT
status=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; status=1; fi; }
# The install rules of the command's own directories (those of the whole tree
# run the same scripts, one per directory).
for dir in cli data/systemd data/udev src/engine/runner; do
    DESTDIR=$dest cmake -P "$build/$dir/cmake_install.cmake" >/dev/null || { echo "FAIL: install rules of $dir"; exit 1; }
done
bin=$dest$prefix/bin/evornscheduler
check "command installed" '[ -x "$bin" ]'
check "manual page installed" '[ -f "$dest$prefix/share/man/man1/evornscheduler.1" ]'
check "run helper installed at its fixed path" '[ -x "$dest/usr/vorn/libexec/evornscheduler-run" ]'
check "completion installed" '[ -f "$dest$prefix/share/bash-completion/completions/evornscheduler" ]'
for unit in evornscheduler-event@.service evornscheduler-boot.service evornscheduler-shutdown.service evornscheduler-daily.timer; do
    check "$unit installed" '[ -f "$dest$prefix/lib/systemd/system/$unit" ]'
done
check "udev rules installed" '[ -f "$dest$prefix/lib/udev/rules.d/90-evornscheduler.rules" ]'
check "units start the installed command" 'grep -q "^ExecStart=$prefix/bin/evornscheduler run event %i" "$dest$prefix/lib/systemd/system/evornscheduler-event@.service"'
check "the command looks for its libraries where they are installed" 'readelf -d "$bin" | grep -Eq "R(UN)?PATH.*$prefix/lib"'
check "installed command runs" 'LD_LIBRARY_PATH=$build:$build/platform "$bin" --version | grep -q "^evornscheduler "'
exit $status
