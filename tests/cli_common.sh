# Sourced by the command's shell tests, with $src the source tree:
# cli_sandbox PREFIX makes a fresh sandbox root $root (/tmp/PREFIX-XXXXXX)
# with a share "logs" at $root/srv/logs, points EVORNSCHEDULER_ROOT at it and
# removes it on exit (kept when KEEP is set, to look at after a failure).
# evs ARGS...: the command under test ($cli).
# expect NAME RC STDOUT STDERR -- ARGS...: a case of the command; its streams
# are left in $root/out and $root/err.
# check NAME CONDITION: prints ok or FAIL for the condition, and sets status=1
# when it fails.
cli_sandbox() {
    root=$(mktemp -d "/tmp/$1-XXXXXX")
    trap '[ -n "${KEEP:-}" ] || rm -rf "$root"' EXIT
    "$src/scripts/make-root" "$root" 2>/dev/null
    export EVORNSCHEDULER_ROOT=$root
    install -d -m 0755 "$root/srv" "$root/srv/logs"
    echo "logs=$root/srv/logs" >> "$root/usr/vorn/etc/shares.conf"
}
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; status=1; fi; }
evs() { "$cli" "$@"; }
# pty LOG CMD...: runs the command on a pseudo-terminal; what it drew goes to
# LOG, its exit code to LOG.rc. Standard input of script(1) reaches the
# terminal, so a \003 written there is a Ctrl-C. The Ctrl-C reaches the
# shell that records the exit code too: it catches SIGINT so that it outlives
# the command whatever shell script(1) picks ($SHELL, or sh when unset).
pty() {
    local log=$1; shift
    script -qfe -c "trap : INT; $(printf '%q ' "$cli" "$@"); echo \$? > $log.rc" "$log" >/dev/null
}
# expect NAME RC STDOUT STDERR -- ARGS...: runs the command; STDOUT and STDERR
# are Perl regular expressions (. matches newlines) the whole text must match
# somewhere, or "" for an empty stream, or "*" for anything.
expect() {
    local name=$1 rc=$2 want_out=$3 want_err=$4
    shift 5
    "$cli" "$@" >"$root/out" 2>"$root/err" </dev/null
    local got=$? ok=1
    [ "$got" -eq "$rc" ] || ok=0
    match "$root/out" "$want_out" || ok=0
    match "$root/err" "$want_err" || ok=0
    if [ $ok -eq 1 ]; then
        echo "ok: $name"
    else
        echo "FAIL: $name (exit $got, want $rc; stdout/stderr below)"
        sed 's/^/  out| /' "$root/out"
        sed 's/^/  err| /' "$root/err"
        status=1
    fi
}
match() {
    case "$2" in
        '*') return 0 ;;
        '') [ ! -s "$1" ] ;;
        *) grep -Pzq -- "(?s)$2" "$1" ;;
    esac
}
