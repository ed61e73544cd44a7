#!/bin/sh
# The project's apt repository, as a user meets it. fresh-test lays out, in
# a fresh system: /srv/repos/repository (this run's packages, signed by the
# run's key), /srv/repos/other-key (the same packages, signed by another
# key) and /srv/repos/previous (the previous version, signed by the run's
# key), each made by scripts/apt-repository --uri file:///srv/stopdorv.
# /srv/stopdorv is where the user's machine finds the repository.
#
# The repository is added as the README says, under umask 077, after the
# README's block has failed at an address that serves nothing and left
# /etc/apt as it was; apt-get
# update and apt-get install stopdorv must then give this release's build
# for this architecture, and the installed command must run. First, with
# --refusals, a Packages index changed after signing, an InRelease whose
# signed text was changed, and the packages signed by another key must each
# be refused by apt-get update, with nothing installed. Last, with
# --upgrade, installed from the previous version's repository, apt-get
# upgrade must take the new one once it is published in its place.
# It installs packages, so it runs only in a system of its own, as root.
# usage: tests/package/apt-repository.sh [--refusals] [--upgrade] (in the tree)
set -eu
export LC_ALL=C DEBIAN_FRONTEND=noninteractive
. "$(dirname "$0")/../checks.sh"
refusals='' upgrade=''
for option; do
    case $option in
    --refusals) refusals=yes ;;
    --upgrade) upgrade=yes ;;
    *) echo "usage: tests/package/apt-repository.sh [--refusals] [--upgrade]" >&2; exit 2 ;;
    esac
done
arch=$(dpkg --print-architecture)
release=$(. /etc/os-release && echo "$VERSION_ID")
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The version of this release's build that the repository at $1 holds for
# this machine's architecture (its pool holds every release's).
held() {
    found=
    for deb in "$1"/pool/main/s/stopdorv/stopdorv_*_"$arch".deb; do
        [ -f "$deb" ] || continue
        version=$(dpkg-deb -f "$deb" Version)
        case $version in
        *~deb${release}u*) found=$version ;;
        esac
    done
    [ -n "$found" ] || fail "$1 holds no stopdorv of Debian $release's for $arch"
    echo "$found"
}
installed() { dpkg-query -W -f='${db:Status-Status} ${Version}' stopdorv 2>/dev/null || true; }
serve() { ln -sfn "$1" /srv/stopdorv; }
apt_log() { apt-get "$@" >"$work/apt" 2>&1; }
# Whether apt holds an index of the repository at /srv/stopdorv.
indexed() {
    for list in /var/lib/apt/lists/*_srv_stopdorv_*Packages*; do
        [ ! -e "$list" ] || return 0
    done
    return 1
}

new=$(held /srv/repos/repository)

# The README's Install block, as written, but with the address of this
# machine's copy and with apt left to this script, under a umask that would
# keep the key from apt if the files took it. First at an address that
# fails: the block must stop, say so, and leave /etc/apt as it was.
apt-get update -qq && apt-get install -y -qq --no-install-recommends curl >/dev/null
awk '/^```/ { inside = 0 } inside; /^repo=https:/ && !inside { inside = 1 }' README.md >"$work/add"
grep -q 'sources.list.d/stopdorv.sources' "$work/add" || fail "the README's Install section adds no .sources"
# shellcheck disable=SC2317
install_block() {
    (umask 077 && sudo() { [ "$1" = apt ] || "$@"; } && repo=$1 && . "$work/add")
}
etc_apt() { find /etc/apt -printf '%p %m %s\n' | sort; }
etc_apt >"$work/before"
rc=0
install_block file:///srv/nothing-here 2>"$work/said" || rc=$?
[ $rc -ne 0 ] || fail "the README's Install block, at an address that fails, exited 0"
etc_apt | diff "$work/before" - >&2 || fail "the README's Install block, at an address that fails, changed /etc/apt"
grep -q 'nothing was installed' "$work/said" || fail "the README's Install block failed without saying so: $(cat "$work/said")"
echo "apt-repository: the Install block at an address that fails exited $rc, /etc/apt as it was: $(tail -n 1 "$work/said")"
serve /srv/repos/repository
install_block file:///srv/stopdorv || fail "the README's steps to add the repository failed"
cat /etc/apt/sources.list.d/stopdorv.sources

if [ -n "$refusals" ]; then
    # Each refusal: apt-get update fails and says why, apt keeps no index of
    # the repository, and stopdorv cannot be installed.
    refused() {
        what=$1 why=$2
        ! apt_log update || fail "apt-get update took $what: $(cat "$work/apt")"
        grep -E '^(E|W|Err):' "$work/apt" | sed 's/^/  apt: /'
        said=$(grep -Eo "$why" "$work/apt" | head -n 1)
        [ -n "$said" ] || fail "apt-get update refused $what, but not as expected: $(cat "$work/apt")"
        ! indexed || fail "apt kept an index of $what"
        ! apt_log install -y stopdorv || fail "stopdorv was installed from $what"
        [ -z "$(installed)" ] || fail "stopdorv is installed after $what: $(installed)"
        echo "apt-repository: refused $what: $said"
    }
    cp -a /srv/repos/repository "$work/index"
    packages=$work/index/dists/$codename/main/binary-$arch/Packages
    # As a swapped package would need it.
    sed -i 's/^SHA256: .*/SHA256: 0000000000000000000000000000000000000000000000000000000000000000/' "$packages"
    gzip -9nc "$packages" >"$packages.gz"
    serve "$work/index"
    refused "a Packages index changed after signing" 'Hash Sum mismatch|unexpected size'
    cp -a /srv/repos/repository "$work/release"
    sed -i 's/^Description: .*/Description: changed/' "$work/release/dists/$codename/InRelease"
    serve "$work/release"
    refused "an InRelease changed after signing" 'BADSIG|[Mm]anipulated'
    serve /srv/repos/other-key
    refused "the repository signed by another key" 'NO_PUBKEY [0-9A-F]+|Missing key [0-9A-F]+'
    serve /srv/repos/repository
fi

apt_log update || fail "apt-get update failed: $(cat "$work/apt")"
indexed || fail "apt keeps no index of the repository"
apt_log install -y --no-install-recommends stopdorv || fail "apt-get install stopdorv failed: $(cat "$work/apt")"
[ "$(installed)" = "installed $new" ] || fail "apt installed '$(installed)', not $new"
unshare --net stopDORV || fail "the installed command failed"
echo "apt-repository: installed $new ($arch) with apt-get install stopdorv, and it ran"
[ -n "$upgrade" ] || exit 0

previous=$(held /srv/repos/previous)
dpkg --compare-versions "$previous" lt "$new" || fail "the previous version $previous is not below $new"
apt_log purge -y stopdorv || fail "apt-get purge stopdorv failed: $(cat "$work/apt")"
# As on a machine that added the repository before this release: apt takes
# a file: index only if it is newer than the one it has.
rm -f /var/lib/apt/lists/*_srv_stopdorv_*
serve /srv/repos/previous
apt_log update && apt_log install -y --no-install-recommends stopdorv ||
    fail "stopdorv $previous could not be installed: $(cat "$work/apt")"
[ "$(installed)" = "installed $previous" ] || fail "apt installed '$(installed)', not $previous"
# The maintainer publishes the new version where the previous one was.
serve /srv/repos/repository
apt_log update && apt_log upgrade -y || fail "apt-get upgrade failed: $(cat "$work/apt")"
[ "$(installed)" = "installed $new" ] || fail "apt-get upgrade left '$(installed)', not $new: $(cat "$work/apt")"
unshare --net stopDORV || fail "the upgraded command failed"
echo "apt-repository: apt-get upgrade took $previous to $new, and it ran"
