#!/bin/sh
# Fetches this machine's release of the OpenSSH server, and the libraries it
# needs that this machine lacks, into the rig's cache, unpacked and never
# installed (an installed one would start serving here), and prints its
# directory: root/, the packages unpacked, and "done". The show's machines
# run its sshd from there (tests/rig/machine.sh). Once per version; runs
# that share the cache take turns.
# usage: tests/rig/sshd.sh
# STOPDORV_RIG_CACHE names the cache (default: ~/.cache/stopdorv-rig).
set -eu
export LC_ALL=C
cache=${STOPDORV_RIG_CACHE:-${HOME:-/root}/.cache/stopdorv-rig}
mkdir -p "$cache"
version=$(apt-cache policy openssh-server 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')
case $version in '' | '(none)') echo "rig: apt has no openssh-server (apt-get update?)" >&2; exit 1 ;; esac
dir=$cache/openssh-server_$(echo "$version" | tr ':~' '__')
exec 8>"$dir.lock"
flock 8
if [ ! -e "$dir/done" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/deb"
    # The libraries that it depends on and this machine has not installed.
    libraries=$(apt-cache depends openssh-server | awk '$1 == "Depends:" && $2 ~ /^lib/ { print $2 }' |
        while read -r p; do
            dpkg-query -W -f '${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' || echo "$p"
        done)
    # shellcheck disable=SC2086
    (cd "$dir/deb" && apt-get download -q "openssh-server=$version" $libraries >/dev/null 2>&1) ||
        { echo "rig: apt-get download openssh-server $libraries failed" >&2; exit 1; }
    for deb in "$dir"/deb/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
    rm -rf "$dir/deb"
    echo "$version" >"$dir/done"
fi
echo "$dir"
