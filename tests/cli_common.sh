# Sourced by the command's shell tests, with $src the source tree:
# cli_sandbox PREFIX makes a fresh sandbox root $root (/tmp/PREFIX-XXXXXX)
# with a share "logs" at $root/srv/logs, points EVORNSCHEDULER_ROOT at it and
# removes it on exit (kept when KEEP is set, to look at after a failure).
cli_sandbox() {
    root=$(mktemp -d "/tmp/$1-XXXXXX")
    trap '[ -n "${KEEP:-}" ] || rm -rf "$root"' EXIT
    "$src/scripts/make-root" "$root" 2>/dev/null
    export EVORNSCHEDULER_ROOT=$root
    install -d -m 0755 "$root/srv" "$root/srv/logs"
    echo "logs=$root/srv/logs" >> "$root/usr/vorn/etc/shares.conf"
}
