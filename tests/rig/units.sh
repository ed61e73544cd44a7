#!/bin/sh
# The command against players that systemd runs: the rig's virtual machine
# boots this system with systemd as PID 1 and the sequencer, with the
# command under test laid over the root as /usr/bin/stopDORV (and a tmpfs
# over both, so that nothing is written here). tests/rig/unit-cases.sh, run
# there by a unit of the layer's own, starts aplaymidi as services of the
# system's manager and of a lingering operator's, with each Restart=, and
# stops them.
#
# usage: tests/rig/units.sh STOPDORV WORK
# Exits 1 if a case failed, 77 where it cannot run here (STOPDORV_NO_SKIP=1:
# 1); STOPDORV_RIG_RESULTS as for run.sh.
set -eu
export LC_ALL=C
[ $# -eq 2 ] || { echo "usage: tests/rig/units.sh STOPDORV WORK" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
stop=$(realpath "$1")
work=$2
. "$(dirname "$0")/../checks.sh"
. "$(dirname "$0")/systemd-layer.sh"
[ "$(dpkg --print-architecture)" = amd64 ] || skip "the rig boots an amd64 kernel"
for tool in loginctl aplaymidi aseqdump; do
    command -v $tool >/dev/null || skip "no $tool (systemd, alsa-utils)"
done
[ -x /lib/systemd/systemd ] || skip "no systemd to boot"

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap 'rm -rf "$work"' EXIT
layer=$work/layer
mkdir -p "$layer/usr/bin" "$layer/etc/systemd/user"
install -m 0755 "$stop" "$layer/usr/bin/stopDORV"
systemd_layer "$layer" "service cases" dbus.service systemd-logind.service
chmod -R a+rX "$work"
STOPDORV_RIG_SCRIPT=$here/unit-cases.sh STOPDORV_RIG_MODULES=snd-seq-midi STOPDORV_RIG_LAYER=$layer \
    "$here/run.sh" "$layer/usr/bin/stopDORV" "$work" -
