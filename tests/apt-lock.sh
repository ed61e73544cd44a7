#!/bin/sh
# scripts/deps waits for another program's apt. With apt's lock held by a
# stand-in (tests/hold_lock.c, an fcntl lock on /var/lib/dpkg/lock-frontend
# as apt takes it) for 8 s and a package missing, it must say once that it
# waits, then install it and succeed; with the lock held past its bound, it
# must stop with a non-zero status, naming the holder. It removes and
# installs a package, so it runs only in a system of its own, as root:
# fresh-test runs it last.
# usage: tests/apt-lock.sh (in the tree)
set -eu
export LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
holder=
cc -o "$work/other-apt" tests/hold_lock.c

# Holds the lock for $1 seconds, from a process named other-apt, once it has it.
hold() {
    "$work/other-apt" /var/lib/dpkg/lock-frontend "$1" >"$work/held" &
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
echo "apt lock: waited $took s for a lock held 8 s, said so once, installed; gave up after 3 s, naming the holder"
