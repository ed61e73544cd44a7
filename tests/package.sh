#!/bin/sh
# Installs into a DESTDIR, renders the man page, builds the .deb and runs
# lintian on it. Usage: package.sh BUILD_DIR CMAKE CPACK VERSION
set -eu
# What the tools print is read below: in the C locale, whatever the caller's.
export LC_ALL=C
# As a builder whose umask is 002 would: the package's modes must not show it.
umask 002
build=$1 cmake=$2 cpack=$3 version=$4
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

# The package, its contents, and lintian's verdict.
"$cpack" -G DEB -B "$work/pkg" --config "$build/CPackConfig.cmake" >/dev/null
deb="$work/pkg/stopdorv_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"
dpkg-deb -x "$deb" "$work/deb"
for f in usr/bin/stopDORV usr/share/man/man1/stopDORV.1.gz \
    usr/share/doc/stopdorv/copyright usr/share/doc/stopdorv/changelog.gz; do
    [ -f "$work/deb/$f" ] || fail "package lacks /$f"
done
odd=$(dpkg-deb -c "$deb" | awk '
    $2 != "root/root" { print; next }
    $6 ~ /\/$/ { if ($1 != "drwxr-xr-x") print; next }
    $6 == "./usr/bin/stopDORV" { if ($1 != "-rwxr-xr-x") print; next }
    $1 != "-rw-r--r--" { print }')
[ -z "$odd" ] || fail "modes or owners not as Debian wants them: $odd"
! readelf -S "$work/deb/usr/bin/stopDORV" | grep -q '\.symtab' || fail "binary is not stripped"
depends=$(dpkg-deb -f "$deb" Depends)
for d in psmisc libc6 liblo7; do
    echo "$depends" | grep -q "\\b$d\\b" || fail "Depends lacks $d: $depends"
done

report=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $report"
if echo "$report" | grep -E '^[EW]: '; then
    fail "lintian reported the lines above"
fi
echo "package ok: $(basename "$deb")"
