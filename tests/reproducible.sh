#!/bin/sh
# The package as scripts/package builds it: hardened as Debian's are, clean
# for lintian -I --pedantic, and the same bytes every time. It is built
# twice under reprotest, the second time with another build path, time,
# umask, locale, time zone, number of CPUs, environment, home directory and
# kernel version; then once more in a tree whose build/ was configured and
# built with another compiler and other flags, which are still in the
# environment. All three must be the same .deb.
# Usage: reproducible.sh SOURCE_DIR
set -eu
export LC_ALL=C
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The tree as a release tarball holds it: no build directories, no .git.
copy_tree() {
    mkdir "$1"
    find "$src" -mindepth 1 -maxdepth 1 ! -name .git ! -name build ! -name 'build-*' \
        -exec cp -a {} "$1/" \;
}

copy_tree "$work/tree"
reprotest --verbosity 0 --min-cpus 2 \
    --variations '-all, +build_path, +time, +umask, +locales, +timezone, +num_cpus, +environment, +home, +kernel' \
    --source-root "$work/tree" --store-dir "$work/out" \
    scripts/package 'build/*.deb'
deb=$(find "$work/out/control" -name 'stopdorv_*.deb')
[ -f "$deb" ] || fail "reprotest kept no package"

copy_tree "$work/used"
(
    cd "$work/used"
    export CC=clang CXX=clang++ CFLAGS=-O0 CXXFLAGS="-O1 -g3" LDFLAGS=-Wl,-O0 CPPFLAGS=-DUNUSED=1
    cmake --preset default >/dev/null
    cmake --build --preset default >/dev/null
    scripts/package >/dev/null
)
cmp "$deb" "$work"/used/build/stopdorv_*.deb ||
    fail "a build/ made with other compilers and flags changed the package"

dpkg-deb -x "$deb" "$work/deb"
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
tags=$(lintian -I --pedantic "$deb" 2>&1 | grep -v '^running with root privileges') || true
[ -z "$tags" ] || fail "lintian -I --pedantic: $tags"
echo "package reproduces, hardened, lintian clean: $(basename "$deb")"
