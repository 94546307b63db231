#!/bin/bash
# cli_install.sh BUILD_DIR PREFIX: the whole tree installed (into a DESTDIR)
# under the configured prefix and under another one given to cmake --install
# puts every program, its manual page, completion and the systemd units in
# place, the run helper and the data at their fixed paths, and every installed
# program starts without LD_LIBRARY_PATH: it finds the installed libraries from
# its own place.
set -u
build=$1 configured=$2
work=$(mktemp -d /tmp/evs-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; status=1; fi; }
unset LD_LIBRARY_PATH

# loaded PROGRAM LIBRARY: the file the loader takes for that library.
loaded() { realpath -m "$(ldd "$1" | awk -v so="$2" '$1 == so { print $3 }')"; }

# installed PREFIX DEST [--prefix PREFIX]: the checks of one install.
installed() {
    local prefix=$1 dest=$2
    shift 2
    echo "# prefix $prefix"
    DESTDIR=$dest cmake --install "$build" "$@" >"$work/install.log" 2>&1 ||
        { echo "FAIL: cmake --install $*"; cat "$work/install.log"; status=1; return; }
    local bin=$dest$prefix/bin lib=$dest$prefix/lib helper=$dest/usr/vorn/libexec/evornscheduler-run
    check "command installed" '[ -x "$bin/evornscheduler" ]'
    check "web server installed" '[ -x "$bin/evornscheduler-web" ]'
    check "run helper installed at its fixed path" '[ -x "$helper" ]'
    check "page installed at its fixed path" '[ -f "$dest/usr/vorn/share/evornscheduler/web/index.html" ]'
    check "completion installed" '[ -f "$dest$prefix/share/bash-completion/completions/evornscheduler" ]'
    for page in evornscheduler evornscheduler-web; do
        check "man $page" 'man -M "$dest$prefix/share/man" -w $page >/dev/null 2>&1'
        check "man $page reads without warnings" \
            '[ -z "$(MANWIDTH=80 man --warnings -l "$dest$prefix/share/man/man1/$page.1" 2>&1 >/dev/null)" ]'
    done
    for unit in evornscheduler-event@.service evornscheduler-boot.service evornscheduler-shutdown.service evornscheduler-daily.timer \
                evornscheduler-check.service evornscheduler-check.timer; do
        check "$unit installed" '[ -f "$dest$prefix/lib/systemd/system/$unit" ]'
    done
    check "udev rules installed" '[ -f "$dest$prefix/lib/udev/rules.d/90-evornscheduler.rules" ]'
    check "units start the installed command" \
        'grep -q "^ExecStart=$prefix/bin/evornscheduler run event %i" "$dest$prefix/lib/systemd/system/evornscheduler-event@.service"'
    for prog in "$bin/evornscheduler" "$bin/evornscheduler-web"; do
        for so in libevornscheduler.so.6 libvornplatform.so.1; do
            check "$(basename "$prog") loads the installed $so" '[ "$(loaded "$prog" $so)" = "$(realpath "$lib/$so")" ]'
        done
    done
    check "installed command runs" '"$bin/evornscheduler" --version | grep -q "^evornscheduler "'
    check "installed web server runs" '"$bin/evornscheduler-web" --help | grep -q -- "--listen"'
    # Started by hand, without the launch the library writes, the helper
    # runs nothing, not even what descriptor 3 holds, and says so.
    printf 'touch %q\n' "$work/ran" > "$work/script"
    "$helper" 3<"$work/script" >"$work/helper.out" 2>&1
    local rc=$?
    check "run helper refuses a start without arguments" '[ "$rc" = 126 ] && [ ! -e "$work/ran" ]'
    check "run helper says why" 'grep -q "started by the library only" "$work/helper.out"'
}

installed "$configured" "$work/configured"
installed /opt/evs-elsewhere "$work/elsewhere" --prefix /opt/evs-elsewhere
exit $status
