#!/bin/sh
# Builds the package twice with scripts/package, the second time with another
# build path, time, umask, locale, time zone, number of CPUs, environment,
# home directory and kernel version, and fails if the two .debs differ.
# Usage: reproducible.sh SOURCE_DIR
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree as a release tarball holds it: no build directories, no .git.
mkdir "$work/tree"
find "$src" -mindepth 1 -maxdepth 1 ! -name .git ! -name build ! -name 'build-*' \
    -exec cp -a {} "$work/tree/" \;

reprotest --verbosity 0 --min-cpus 2 \
    --variations '-all, +build_path, +time, +umask, +locales, +timezone, +num_cpus, +environment, +home, +kernel' \
    --source-root "$work/tree" --store-dir "$work/out" \
    scripts/package 'build/*.deb'
