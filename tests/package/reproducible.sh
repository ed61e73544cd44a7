#!/bin/sh
# The package as scripts/package builds it: hardened as Debian's are, laid
# out as Debian wants, clean for lintian -I --pedantic and blhc, and the
# same bytes every time. It is built twice under reprotest, the second time
# with another build path, time, umask, locale, time zone, number of CPUs,
# environment, home directory and kernel version; then once more in a tree
# whose build/ was configured and built with another compiler and other
# flags, which are still in the environment (CC and the rest, a CMake
# toolchain file, dpkg-buildflags' DEB_*_APPEND). All three must give the
# same .deb files (the package and its debugging symbols). The test suite runs
# at build time elsewhere; here it is left out (nocheck).
# Usage: reproducible.sh SOURCE_DIR
set -eu
export LC_ALL=C
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../checks.sh"

# The tree as a release tarball holds it: no build directories, no .git.
copy_tree() {
    mkdir "$1"
    find "$src" -mindepth 1 -maxdepth 1 ! -name .git ! -name build ! -name 'build-*' \
        -exec cp -a {} "$1/" \;
}

export DEB_BUILD_OPTIONS=nocheck
copy_tree "$work/tree"
reprotest --verbosity 0 --min-cpus 2 \
    --variations '-all, +build_path, +time, +umask, +locales, +timezone, +num_cpus, +environment, +home, +kernel' \
    --source-root "$work/tree" --store-dir "$work/out" \
    scripts/package 'build/*.deb'
deb=$(find "$work/out/control" -name 'stopdorv_*.deb')
[ -f "$deb" ] || fail "reprotest kept no package"
dbgsym=$(find "$work/out/control" -name 'stopdorv-dbgsym_*.deb')
[ -f "$dbgsym" ] || fail "reprotest kept no debugging symbols"

copy_tree "$work/used"
(
    cd "$work/used"
    export CC=clang CXX=clang++ CFLAGS=-O0 CXXFLAGS="-O1 -g3" LDFLAGS=-Wl,-O0 CPPFLAGS=-DUNUSED=1
    printf 'set(CMAKE_C_COMPILER clang)\nset(CMAKE_CXX_COMPILER clang++)\n' >"$work/clang.cmake"
    export CMAKE_TOOLCHAIN_FILE="$work/clang.cmake" DEB_CXXFLAGS_APPEND=-O0 \
        DEB_LDFLAGS_APPEND=-Wl,-O0 CMAKE_BUILD_TYPE=Debug
    cmake --preset default >/dev/null
    cmake --build --preset default >/dev/null
    scripts/package >/dev/null
)
cmp "$deb" "$work"/used/build/stopdorv_*.deb ||
    fail "a build/ made with other compilers and flags changed the package"
cmp "$dbgsym" "$work"/used/build/stopdorv-dbgsym_*.deb ||
    fail "a build/ made with other compilers and flags changed the debugging symbols"

# What the package holds, with Debian's modes and owners, stripped.
for f in usr/bin/stopDORV usr/share/man/man1/stopDORV.1.gz usr/share/doc/stopdorv/copyright \
    usr/share/doc/stopdorv/changelog.gz usr/share/doc/stopdorv/changelog.Debian.gz \
    usr/libexec/stopdorv/stop-button usr/share/applications/stopdorv.desktop \
    usr/share/icons/hicolor/scalable/apps/stopdorv.svg usr/share/doc/stopdorv/examples/labwc-rc.xml; do
    dpkg-deb -c "$deb" | grep -q " \./$f\$" || fail "package lacks /$f"
done
odd=$(dpkg-deb -c "$deb" | awk '
    $2 != "root/root" { print; next }
    $6 ~ /\/$/ { if ($1 != "drwxr-xr-x") print; next }
    $6 == "./usr/bin/stopDORV" || $6 == "./usr/libexec/stopdorv/stop-button" ||
        $6 == "./usr/libexec/stopdorv/gpio-button" {
        if ($1 != "-rwxr-xr-x") print; next }
    $1 != "-rw-r--r--" { print }')
[ -z "$odd" ] || fail "modes or owners not as Debian wants them: $odd"
# passwd for the preinst's groupadd, there before the package unpacks.
[ "$(dpkg-deb -f "$deb" Pre-Depends)" = passwd ] || fail "Pre-Depends is not passwd: $(dpkg-deb -f "$deb" Pre-Depends)"
depends=$(dpkg-deb -f "$deb" Depends)
for d in psmisc libc6 liblo7; do
    echo "$depends" | grep -q "\b$d\b" || fail "Depends lacks $d: $depends"
done
# libasound is loaded only when an aplaymidi runs, which needs it itself;
# libsystemd only when a player is in a systemd service.
case $depends in *libasound*) fail "Depends names libasound, which is loaded only when needed: $depends" ;; esac
case $depends in *libsystemd*) fail "Depends names libsystemd, which is loaded only when needed: $depends" ;; esac
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$recommends" = "libasound2t64 | libasound2, libsystemd0, libnotify-bin" ] ||
    fail "Recommends is not libasound2t64 | libasound2, libsystemd0, libnotify-bin: $recommends"
# The GPIO watcher's gpiomon, and what a show of several machines runs.
suggests=$(dpkg-deb -f "$deb" Suggests)
[ "$suggests" = "gpiod, pdsh, openssh-client" ] || fail "Suggests is not gpiod, pdsh, openssh-client: $suggests"

dpkg-deb -x "$deb" "$work/deb"
! readelf -S "$work/deb/usr/bin/stopDORV" | grep -q '\.symtab' || fail "the command is not stripped"
hardening-check "$work/deb/usr/bin/stopDORV" >"$work/hardening" || true
cat "$work/hardening"
for feature in 'Position Independent Executable' 'Read-only relocations' 'Immediate binding'; do
    grep -q "^ $feature: yes" "$work/hardening" || fail "not hardened: $feature"
done
# Control-flow protection wherever this release's flags ask for it. The
# linker marks a program protected only if every object in it is, the C
# library's start files too: where those are not (trixie's on amd64), no
# program of the release can be, and hardening-check cannot say yes.
crti=$(gcc -print-file-name=crti.o)
if dpkg-buildflags --get CFLAGS | grep -q -- -fcf-protection; then
    if readelf -n "$crti" | grep -q 'x86 feature: IBT'; then
        grep -q '^ Control flow integrity: yes' "$work/hardening" || fail "no control-flow protection"
    else
        echo "control-flow protection not checked: $crti is not marked with it"
    fi
fi
if dpkg-buildflags --get CFLAGS | grep -q -- -mbranch-protection; then
    grep -q '^ Branch Protection: yes' "$work/hardening" || fail "no branch protection"
fi
# The source package too, through the .changes.
"$(dirname "$0")/lintian.sh" "$work"/used/build/stopdorv_*.changes || fail "lintian"
said=$(blhc --bindnow "$work"/used/build/stopdorv_*.build 2>&1) || fail "blhc: $said"
[ -z "$said" ] || fail "blhc: $said"
echo "package reproduces, hardened, laid out as Debian wants, lintian and blhc clean: $(basename "$deb")"
