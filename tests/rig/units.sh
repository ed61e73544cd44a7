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
skip() {
    echo "rig: skipped: $*"
    [ "${STOPDORV_NO_SKIP:-}" != 1 ] || exit 1
    exit 77
}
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
mkdir -p "$layer/usr/bin" "$layer/etc/systemd/system" "$layer/etc/systemd/user" "$layer/mnt/rig"
install -m 0755 "$stop" "$layer/usr/bin/stopDORV"
# The cases, once the machine is up, with the rig's directory mounted; the
# machine powers off after them, whatever they did.
cat >"$layer/etc/systemd/system/rig.service" <<'UNIT'
[Unit]
Description=The rig's service cases
After=systemd-logind.service dbus.service

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 rig /mnt/rig && exec /bin/sh "$(cat /mnt/rig/cases)"'
ExecStopPost=/bin/sh -c 'sync; echo o >/proc/sysrq-trigger'
StandardOutput=journal+console
UNIT
# Booted to a target of its own, so that no service of this system's
# multi-user.target starts.
cat >"$layer/etc/systemd/system/rig.target" <<'UNIT'
[Unit]
Description=The rig
Requires=basic.target dbus.service systemd-logind.service rig.service
After=basic.target
AllowIsolate=yes
UNIT
ln -s rig.target "$layer/etc/systemd/system/default.target"
mkdir -p "$layer/etc/tmpfiles.d"
echo 'd /tmp 1777 root root -' >"$layer/etc/tmpfiles.d/tmp.conf"
chmod -R a+rX "$work"
STOPDORV_RIG_SCRIPT=$here/unit-cases.sh STOPDORV_RIG_MODULES=snd-seq-midi STOPDORV_RIG_LAYER=$layer \
    "$here/run.sh" "$layer/usr/bin/stopDORV" "$work" -
