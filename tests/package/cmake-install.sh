#!/bin/sh
# Installs into a DESTDIR under another prefix, one that must be quoted,
# checks that the desktop's stop button names that prefix as one word
# wherever it is named, and renders the man page.
# Usage: cmake-install.sh BUILD_DIR CMAKE
set -eu
# What the tools print is read below: in the C locale, whatever the caller's.
export LC_ALL=C
build=$1 cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../checks.sh"

# cmake --install: the files under any prefix, below DESTDIR.
prefix="/opt/Joe's show"
DESTDIR="$work/root" "$cmake" --install "$build" --prefix "$prefix" >/dev/null
got=$(cd "$work/root" && find . -type f | sort)
want="./opt/Joe's show/bin/stopDORV
./opt/Joe's show/lib/systemd/user/stopdorv-gpio-button@.service
./opt/Joe's show/lib/sysusers.d/stopdorv.conf
./opt/Joe's show/lib/udev/rules.d/60-stopdorv-gpio.rules
./opt/Joe's show/libexec/stopdorv/gpio-button
./opt/Joe's show/libexec/stopdorv/stop-button
./opt/Joe's show/share/applications/stopdorv.desktop
./opt/Joe's show/share/doc/stopdorv/examples/labwc-rc.xml
./opt/Joe's show/share/icons/hicolor/scalable/apps/stopdorv.svg
./opt/Joe's show/share/man/man1/stopDORV.1"
[ "$got" = "$want" ] || fail "installed files: $got"
installed=$work/root$prefix
for f in bin/stopDORV libexec/stopdorv/stop-button libexec/stopdorv/gpio-button; do
    [ -x "$installed/$f" ] || fail "$f is not executable"
done
button="$prefix/libexec/stopdorv/stop-button"

# The stop button runs the command, and the menu and the key run the
# button, where they were installed, whatever the build's own prefix. The
# shell reads the button's own line, and labwc splits its command as the
# shell does.
line=$(grep '^stop=' "$installed/libexec/stopdorv/stop-button")
eval "$line"
[ "$stop" = "$prefix/bin/stopDORV" ] || fail "the stop button runs $stop, from $line"
line=$(grep '^button=' "$installed/libexec/stopdorv/gpio-button")
eval "$line"
[ "$button" = "$prefix/libexec/stopdorv/stop-button" ] || fail "the GPIO watcher runs $button, from $line"
# systemd's quoting: double quotes, " and \ escaped with \, $ and % doubled.
unit=$installed/lib/systemd/user/stopdorv-gpio-button@.service
grep -qxF "ExecStart=\"$prefix/libexec/stopdorv/gpio-button\" %I" "$unit" ||
    fail "the unit's ExecStart: $(grep ExecStart "$unit")"
entry=$installed/share/applications/stopdorv.desktop
# Exec's quoting: double quotes, " ` $ \ escaped with \, then \ doubled as a string.
grep -qxF "Exec=\"$button\"" "$entry" || fail "the entry's Exec: $(cat "$entry")"
grep -qxF "TryExec=$button" "$entry" || fail "the entry's TryExec: $(cat "$entry")"
out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
keys=$installed/share/doc/stopdorv/examples/labwc-rc.xml
out=$(xmllint --noout "$keys" 2>&1) || fail "the labwc example is not well-formed: $out"
for n in 1 2; do
    command=$(xmllint --xpath "string((//command)[$n])" "$keys")
    eval "set -- $command"
    [ $# -eq 1 ] && [ "$1" = "$button" ] || fail "key $n of the labwc example runs $command"
done
[ "$(grep -c '<command>' "$keys")" = 2 ] || fail "the labwc example does not bind two keys"
out=$(xmllint --noout "$installed/share/icons/hicolor/scalable/apps/stopdorv.svg" 2>&1) ||
    fail "the icon is not well-formed: $out"

# The man page renders without a single warning.
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$installed/share/man/man1/stopDORV.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns: $warnings"
echo "install ok, man page renders without warnings"
