#!/bin/sh
# What scripts/package puts in the source package, and what it leaves
# behind. In a git checkout of the tree (made here, with a file that git
# does not track), the orig tarball holds exactly the tracked files but
# debian/; the same tree without git gives the same bytes; so does a new
# Debian revision (-2). Ended by SIGTERM in the middle of its build, it
# stops all of the build at once and leaves nothing in TMPDIR. The tests
# are left out of these builds (nocheck); last, they run in a build under
# faketime, whose preloaded library the build inherits but the tests'
# stand-ins must not.
# Usage: package-source.sh SOURCE_DIR
set -eu
export LC_ALL=C DEB_BUILD_OPTIONS=nocheck
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../checks.sh"
git_here() { git -c user.name=test -c user.email=test@example.org "$@"; }

mkdir "$work/checkout"
find "$src" -mindepth 1 -maxdepth 1 ! -name .git ! -name build ! -name 'build-*' \
    -exec cp -a {} "$work/checkout/" \;
cd "$work/checkout"
git_here init -q
git_here add -A
git_here commit -qm tree
echo "a note of my own" >notes.txt
mkdir .vscode && echo '{}' >.vscode/settings.json
scripts/package >"$work/log" 2>&1 || fail "scripts/package failed: $(tail -n 20 "$work/log")"
orig=$(ls build/stopdorv_*.orig.tar.gz)
tar -tzf "$orig" | sed -n 's,^[^/]*/,,p' | grep -v '/$' | grep . | sort >"$work/in-orig"
git ls-files | grep -v '^debian/' | sort >"$work/tracked"
diff "$work/tracked" "$work/in-orig" >"$work/diff" ||
    fail "the orig tarball does not hold exactly the tracked files: $(cat "$work/diff")"
cp "$orig" "$work/orig.tar.gz"

mkdir "$work/tarball"
git archive HEAD | tar -x -C "$work/tarball"
cd "$work/tarball"
scripts/package >"$work/log" 2>&1 || fail "scripts/package failed without git: $(tail -n 20 "$work/log")"
cmp "$work/orig.tar.gz" build/stopdorv_*.orig.tar.gz || fail "the tree without git gives another orig tarball"

version=$(dpkg-parsechangelog -S Version)
{
    printf 'stopdorv (%s-2) unstable; urgency=medium\n\n  * A new revision.\n\n' "${version%-*}"
    printf ' -- Test <test@example.org>  %s\n\n' "$(date -R -d '+1 day')"
    cat debian/changelog
} >"$work/changelog"
mv "$work/changelog" debian/changelog
scripts/package >"$work/log" 2>&1 || fail "scripts/package failed at -2: $(tail -n 20 "$work/log")"
cmp "$work/orig.tar.gz" build/stopdorv_*.orig.tar.gz || fail "revision -2 has another orig tarball"

# Ended by SIGTERM once dpkg-buildpackage runs.
mkdir "$work/tmp"
TMPDIR=$work/tmp scripts/package >"$work/log" 2>&1 &
package=$!
i=0
until grep -q 'dpkg-buildpackage: info: source package' "$work/log"; do
    i=$((i + 1))
    [ $i -lt 600 ] || fail "dpkg-buildpackage did not start"
    sleep 0.1
done
kill -TERM "$package"
status=0
wait "$package" || status=$?
[ "$status" -eq 143 ] || fail "scripts/package ended by SIGTERM gave status $status"
[ -z "$(ls -A "$work/tmp")" ] || fail "it left $(ls -A "$work/tmp") in TMPDIR"
# Every process of the build works in its directory under TMPDIR.
sleep 1
for p in /proc/[0-9]*; do
    case $(readlink "$p/cwd" 2>/dev/null) in
    "$work/tmp"/*) fail "the build went on after SIGTERM: $(tr '\0' ' ' <"$p/cmdline")" ;;
    esac
done

faketime +224days env -u DEB_BUILD_OPTIONS scripts/package >"$work/log" 2>&1 ||
    fail "scripts/package under faketime failed: $(grep -E 'FAILED|did not start' "$work/log" | head -n 5 |
        grep . || tail -n 15 "$work/log")"
echo "orig tarball: the tracked files only, the same bytes without git and at -2; SIGTERM left nothing;"
echo "under faketime the build's tests passed: $(grep -E '^[0-9]+% tests passed' "$work/log")"
