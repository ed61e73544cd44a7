#!/bin/sh
# lintian -I --pedantic on a .changes (the source and binary packages), as
# the project's checks run it on each release: every tag fails, but for
# these, each let through only in the words given, where a lintian asks
# for what the package cannot give on Debian 12, or does not know what is
# current:
# - newer-standards-version: Debian 12's lintian knows Policy 4.6.2 and
#   Debian 13's 4.7.2; the package follows the current one, named in
#   debian/control.
# - redundant-priority-optional-field (Policy 4.7.3 and later): without
#   the field, Debian 12's dpkg gives the package no priority at all.
# - redundant-rules-requires-root-no-field: Debian 12's dpkg takes a
#   missing field for binary-targets, and builds as root.
# - package-uses-old-debhelper-compat-version 13: compat 14 is not stable
#   in Debian 12's debhelper.
# - upstream-metadata-file-is-missing: debian/upstream/metadata names where
#   the project lives, and it has no public address yet.
# usage: tests/package/lintian.sh CHANGES
set -eu
export LC_ALL=C
. "${0%/*}/../checks.sh"
changes=$1
policy=$(sed -n 's/^Standards-Version: //p' "${changes%_*}.dsc")
[ -n "$policy" ] || fail "${changes%_*}.dsc names no Standards-Version"
allowed="^W: stopdorv source: newer-standards-version $policy \(current is [0-9.]+\)$
^[IP]: stopdorv source: redundant-priority-optional-field( \[debian/control:[0-9]+\])?$
^[IP]: stopdorv source: redundant-rules-requires-root-no-field( \[debian/control:[0-9]+\])?$
^[IP]: stopdorv source: package-uses-old-debhelper-compat-version 13( \[debian/control:[0-9]+\])?$
^[IP]: stopdorv source: upstream-metadata-file-is-missing$"

said=$(mktemp)
trap 'rm -f "$said"' EXIT
lintian -I --pedantic --fail-on none "$changes" >"$said" 2>&1 || {
    cat "$said" >&2
    fail "lintian itself failed"
}
tags=$(grep -E '^[EWIPX]: ' "$said" || true)
left=$(printf '%s\n' "$tags" | grep -Ev "$allowed" | grep . || true)
let=$(printf '%s\n' "$tags" | grep -E "$allowed" || true)
[ -z "$let" ] || printf 'let through, as named in tests/package/lintian.sh:\n%s\n' "$let"
[ -z "$left" ] || fail "$(printf 'lintian -I --pedantic (%s):\n%s' "$(lintian --version)" "$left")"
echo "lintian -I --pedantic clean: $(basename "$changes") ($(lintian --version))"
