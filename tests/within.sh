# Sourced by the shell checks: within N CMD... waits up to N tenths of a
# second for CMD to succeed.
within() {
    tries=$1
    shift
    until "$@" 2>/dev/null; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}
