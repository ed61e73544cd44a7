#!/bin/sh
# Installs into a DESTDIR under another prefix and renders the man page.
# Usage: cmake-install.sh BUILD_DIR CMAKE
set -eu
# What the tools print is read below: in the C locale, whatever the caller's.
export LC_ALL=C
build=$1 cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# cmake --install: the two files under any prefix, below DESTDIR.
DESTDIR="$work/root" "$cmake" --install "$build" --prefix /opt/stop >/dev/null
got=$(cd "$work/root" && find . -type f | sort)
want="./opt/stop/bin/stopDORV
./opt/stop/share/man/man1/stopDORV.1"
[ "$got" = "$want" ] || fail "installed files: $got"
[ -x "$work/root/opt/stop/bin/stopDORV" ] || fail "stopDORV is not executable"

# The man page renders without a single warning.
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$work/root/opt/stop/share/man/man1/stopDORV.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns: $warnings"
echo "install ok, man page renders without warnings"
