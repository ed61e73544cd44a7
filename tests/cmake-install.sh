#!/bin/sh
# Installs into a DESTDIR under another prefix, checks that the desktop's
# stop button names that prefix, and renders the man page.
# Usage: cmake-install.sh BUILD_DIR CMAKE
set -eu
# What the tools print is read below: in the C locale, whatever the caller's.
export LC_ALL=C
build=$1 cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# cmake --install: the files under any prefix, below DESTDIR.
DESTDIR="$work/root" "$cmake" --install "$build" --prefix /opt/stop >/dev/null
got=$(cd "$work/root" && find . -type f | sort)
want="./opt/stop/bin/stopDORV
./opt/stop/libexec/stopdorv/stop-button
./opt/stop/share/applications/stopdorv.desktop
./opt/stop/share/doc/stopdorv/examples/labwc-rc.xml
./opt/stop/share/icons/hicolor/scalable/apps/stopdorv.svg
./opt/stop/share/man/man1/stopDORV.1"
[ "$got" = "$want" ] || fail "installed files: $got"
for f in bin/stopDORV libexec/stopdorv/stop-button; do
    [ -x "$work/root/opt/stop/$f" ] || fail "$f is not executable"
done

# The stop button runs the command, and the menu and the key run the
# button, where they were installed, whatever the build's own prefix.
grep -qx 'stop=/opt/stop/bin/stopDORV' "$work/root/opt/stop/libexec/stopdorv/stop-button" ||
    fail "the stop button does not run /opt/stop/bin/stopDORV"
entry=$work/root/opt/stop/share/applications/stopdorv.desktop
grep -qx 'Exec=/opt/stop/libexec/stopdorv/stop-button' "$entry" || fail "the entry's Exec: $(cat "$entry")"
out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
keys=$work/root/opt/stop/share/doc/stopdorv/examples/labwc-rc.xml
out=$(xmllint --noout "$keys" 2>&1) || fail "the labwc example is not well-formed: $out"
[ "$(grep -c '<command>/opt/stop/libexec/stopdorv/stop-button</command>' "$keys")" = 2 ] ||
    fail "the labwc example does not bind two keys to the stop button"
out=$(xmllint --noout "$work/root/opt/stop/share/icons/hicolor/scalable/apps/stopdorv.svg" 2>&1) ||
    fail "the icon is not well-formed: $out"

# The man page renders without a single warning.
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$work/root/opt/stop/share/man/man1/stopDORV.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns: $warnings"
echo "install ok, man page renders without warnings"
