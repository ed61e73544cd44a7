# Sourced by the project's shell checks, here and in the rig's machines,
# which reach this tree: a failure, a skip and a bounded wait.

# fail WHY: the check failed.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# skip WHY: the check cannot run here (77 tells CTest so); where every check
# can run (STOPDORV_NO_SKIP=1, as CI and the fresh systems set it), that is
# a failure.
skip() {
    echo "${0##*/}: skipped: $*" >&2
    [ "${STOPDORV_NO_SKIP:-}" != 1 ] || exit 1
    exit 77
}

# as_root ARGS...: for a check that needs root only for namespaces of its
# own (a mount namespace): run by an ordinary user, runs the check again as
# root of a user namespace of its own, with its arguments; skips where no
# user namespace can be made.
as_root() {
    [ "$(id -u)" -ne 0 ] || return 0
    unshare --user --map-root-user true 2>/dev/null || skip "needs root, or a user namespace of its own"
    exec unshare --user --map-root-user -- sh "$0" "$@"
}

# within N CMD...: waits up to N tenths of a second for CMD to succeed.
within() {
    tries=$1
    shift
    until "$@" 2>/dev/null; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# name_users OPERATOR SERVICE HOME: names the checks' users, "operator"
# (uid and gid OPERATOR, home HOME) and "service" (SERVICE), through copies
# of /etc/passwd and /etc/group bound over them: in a mount namespace of
# the check's own only.
name_users() {
    cp /etc/passwd /tmp/passwd && cp /etc/group /tmp/group
    echo "operator:x:$1:$1::$3:/bin/sh" >>/tmp/passwd
    echo "service:x:$2:$2::/nonexistent:/usr/sbin/nologin" >>/tmp/passwd
    printf 'operator:x:%s:\nservice:x:%s:\n' "$1" "$2" >>/tmp/group
    mount --bind /tmp/passwd /etc/passwd
    mount --bind /tmp/group /etc/group
}

# shadow_files DIR: writes DIR/shadow and DIR/gshadow, for the users of
# /etc/passwd and the groups of /etc/group, with no passwords. The rig's
# machines read and change them; where an ordinary user runs the rig, this
# system's own, root's alone, cannot be read there.
shadow_files() {
    awk -F: '{ print $1 ":*:::::::" }' /etc/passwd >"$1/shadow"
    awk -F: '{ print $1 ":*::" }' /etc/group >"$1/gshadow"
}
