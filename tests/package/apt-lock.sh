#!/bin/sh
# scripts/deps waits for another program's apt. With apt's lock held by a
# stand-in (tests/package/hold_lock.c, an fcntl lock on /var/lib/dpkg/lock-frontend
# as apt takes it) for 8 s and a package missing, it must say once that it
# waits, then install it and succeed; with the lock held past its bound, it
# must stop with a non-zero status, naming the holder. A lock that another
# mount namespace's apt holds on its own file (a chroot's) must not hold it
# up, and a STOPDORV_APT_WAIT that is no number is refused. It removes and
# installs a package, so it runs only in a system of its own, as root:
# fresh-test runs it last.
# usage: tests/package/apt-lock.sh (in the tree)
set -eu
export LC_ALL=C
. "$(dirname "$0")/../checks.sh"
work=$(mktemp -d)
trap 'kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
holder=
cc -o "$work/other-apt" tests/package/hold_lock.c

# Holds the lock for $1 seconds, from a process named other-apt, once it has
# it; with $2, on a file of its own that another mount namespace has at the
# same path, as a chroot's apt would.
hold() {
    if [ -n "${2-}" ]; then
        mkdir -p "$work/elsewhere"
        unshare --mount --propagation private sh -euc 'mount -t tmpfs tmpfs "$1"
            : >"$1/lock-frontend"
            mount --bind "$1/lock-frontend" /var/lib/dpkg/lock-frontend
            exec "$2" /var/lib/dpkg/lock-frontend "$3"' other "$work/elsewhere" "$work/other-apt" "$1" \
            >"$work/held" &
    else
        "$work/other-apt" /var/lib/dpkg/lock-frontend "$1" >"$work/held" &
    fi
    holder=$!
    until [ -s "$work/held" ]; do
        kill -0 "$holder" 2>/dev/null || fail "the stand-in could not take the lock"
        sleep 0.1
    done
    : >"$work/held"
}

# A package that scripts/deps installs to build, and that nothing needs.
apt-get remove -y -qq liblo-dev >/dev/null
hold 8
start=$(date +%s)
scripts/deps >"$work/said" 2>&1 || fail "scripts/deps failed with the lock held for 8 s: $(cat "$work/said")"
took=$(($(date +%s) - start))
cat "$work/said"
[ "$(grep -c 'waiting for it' "$work/said")" -eq 1 ] || fail "it did not say once that it waits"
grep -q "another program is using apt: other-apt (process $holder)" "$work/said" ||
    fail "it did not name the holder"
[ "$took" -ge 6 ] || fail "it did not wait for the lock ($took s)"
[ "$(dpkg-query -W -f='${db:Status-Status}' liblo-dev)" = installed ] || fail "liblo-dev was not installed"
wait "$holder"

apt-get remove -y -qq liblo-dev >/dev/null
hold 30
status=0
STOPDORV_APT_WAIT=3 scripts/deps >"$work/said" 2>&1 || status=$?
cat "$work/said"
[ "$status" -ne 0 ] || fail "it succeeded with the lock held past its bound"
grep -q "apt is still in use by other-apt (process $holder) after 3 s" "$work/said" ||
    fail "it did not name the holder when it gave up"
kill "$holder"
wait "$holder" 2>/dev/null || true
scripts/deps >/dev/null 2>&1 || fail "scripts/deps failed once the lock was free"

# Another system's apt, holding its own lock at the same path: no wait.
apt-get remove -y -qq liblo-dev >/dev/null
hold 30 elsewhere
start=$(date +%s)
STOPDORV_APT_WAIT=20 scripts/deps >"$work/said" 2>&1 || fail "scripts/deps failed beside another system's apt: $(cat "$work/said")"
other=$(($(date +%s) - start))
! grep -q 'waiting for it' "$work/said" || fail "it waited for another mount namespace's lock: $(cat "$work/said")"
[ "$(dpkg-query -W -f='${db:Status-Status}' liblo-dev)" = installed ] || fail "liblo-dev was not installed"
kill "$holder"
wait "$holder" 2>/dev/null || true

status=0
STOPDORV_APT_WAIT=soon scripts/deps >"$work/said" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q "STOPDORV_APT_WAIT is a number of seconds, not 'soon'" "$work/said" ||
    fail "STOPDORV_APT_WAIT=soon: status $status: $(cat "$work/said")"
echo "apt lock: waited $took s for a lock held 8 s, said so once, installed; gave up after 3 s, naming the holder;" \
    "beside another mount namespace's held lock, installed in $other s without waiting; refused STOPDORV_APT_WAIT=soon"
