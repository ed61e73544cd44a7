#!/bin/sh
# scripts/apt-repository and its keys: a key that Debian 13's apt would
# refuse (rsa1024) is refused before anything is signed; --new-key, in a
# keyring that already holds another secret key, prints the key that it
# made, and leaves no agent running; without GNUPGHOME it makes nothing
# in ~/.gnupg; and the repository that the new key signs verifies with
# gpgv and sqv.
# usage: apt-repository-key.sh (in the tree; needs reprepro, gnupg, gpgv, sqv)
set -eu
export LC_ALL=C
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
export GNUPGHOME="$work/keys"
trap 'gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/../checks.sh"
agent_runs() { gpg-connect-agent --no-autostart 'GETINFO pid' /bye 2>/dev/null | grep -q '^D '; }

# A package as scripts/package --for-release names it, with nothing in it.
mkdir -p "$work/deb/DEBIAN"
printf 'Package: stopdorv\nVersion: 1.7.0-1~deb13u1\nSection: sound\nPriority: optional\nArchitecture: %s\nMaintainer: t <t@example.org>\nDescription: t\n' \
    "$(dpkg --print-architecture)" >"$work/deb/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/deb" "$work/stopdorv.deb" >/dev/null

mkdir -m 0700 "$GNUPGHOME"
gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
    --quick-generate-key 'weak key' rsa1024 sign never 2>/dev/null
weak=$(gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
gpgconf --kill gpg-agent

rc=0
said=$(STOPDORV_SIGNING_KEY=$weak "$top/scripts/apt-repository" "$work/weak" "$work/stopdorv.deb" 2>&1) || rc=$?
[ $rc -eq 1 ] || fail "an rsa1024 key: status $rc, not 1: $said"
case $said in
*"signs with rsa1024, which Debian 13's apt refuses"*) ;;
*) fail "an rsa1024 key, refused without saying why: $said" ;;
esac
[ ! -e "$work/weak" ] || fail "an rsa1024 key signed a repository"
echo "apt-repository: refused the rsa1024 key: ${said#scripts/apt-repository: }"

made=$("$top/scripts/apt-repository" --new-key)
[ -n "$made" ] && [ "$made" != "$weak" ] || fail "--new-key printed $made, not the key it made"
gpg --batch --with-colons --list-keys "$made" 2>/dev/null | grep -q '^pub:[^:]*:255:22:' ||
    fail "--new-key printed $made, which is no ed25519 key of the keyring"
! agent_runs || fail "--new-key left its gpg-agent running"
echo "apt-repository: --new-key printed the ed25519 key it made, beside another secret key, and left no agent"

rc=0
said=$(env -u GNUPGHOME HOME="$work/home" "$top/scripts/apt-repository" --new-key 2>&1) || rc=$?
[ $rc -eq 2 ] || fail "--new-key without GNUPGHOME: status $rc: $said"
[ ! -e "$work/home/.gnupg" ] || fail "--new-key without GNUPGHOME wrote ~/.gnupg"
echo "apt-repository: --new-key without GNUPGHOME made nothing: ${said#scripts/apt-repository: }"

said=$(STOPDORV_SIGNING_KEY=$made "$top/scripts/apt-repository" "$work/repo" "$work/stopdorv.deb" 2>&1) ||
    fail "the new key's repository: $said"
echo "$said" | grep -qF 'dists/trixie/InRelease verifies with stopdorv-archive-keyring.pgp (gpgv, sqv)' ||
    fail "the new key's repository did not say that it verifies: $said"
! agent_runs || fail "scripts/apt-repository left the agent that it started running"
echo "apt-repository: the new key's repository verifies with gpgv and sqv, and no agent is left"
