#!/bin/sh
# The headless stop button on a simulated GPIO chip, in the sound rig's
# virtual machine (tests/rig/run.sh): the installed gpio-button watches a
# line of gpio-sim (tests/rig/kernel.sh builds it where the kernel lacks
# it), whose pull the cases set through sysfs as a push button would, with
# the real gpiomon of this release's libgpiod (tests/rig/gpio-cases.sh).
#
# usage: tests/rig/gpio.sh BUILD_DIR CMAKE
# Exits 1 if a case failed, 77 where it cannot run here (STOPDORV_NO_SKIP=1:
# 1); STOPDORV_RIG_RESULTS as for run.sh.
set -eu
export LC_ALL=C
[ $# -eq 2 ] || { echo "usage: tests/rig/gpio.sh BUILD_DIR CMAKE" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$1 cmake=$2
. "$(dirname "$0")/../checks.sh"
[ "$(dpkg --print-architecture)" = amd64 ] || skip "the rig boots an amd64 kernel"
for tool in gpiomon gpioinfo make; do
    command -v $tool >/dev/null || skip "no $tool (gpiod, make)"
done

# The package as cmake --install lays it out, under a prefix of its own,
# whose paths the watcher and the button name: in the build directory,
# which the virtual machine sees (its /tmp is its own).
work=$(cd "$build" && pwd)/rig-gpio
rm -rf "$work"
mkdir "$work"
trap 'rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
chmod -R a+rX "$work"
STOPDORV_RIG_SCRIPT=$here/gpio-cases.sh STOPDORV_RIG_MODULES="configfs gpio-sim" \
    "$here/run.sh" "$work/prefix/bin/stopDORV" "$work" -
