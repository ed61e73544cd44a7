#!/bin/sh
# The headless stop button as the README sets it up, under systemd: the
# rig's virtual machine boots this system with systemd as PID 1, with the
# package laid over it as `cmake --install --prefix /usr` lays it out (and
# a tmpfs over both, so that nothing is written here), on a gpio-sim chip
# (tests/rig/kernel.sh). tests/rig/gpio-unit-cases.sh, run there by a
# unit of the layer's own, installs the udev rule between the package's
# preinst and postinst, follows the README's steps as a logged-in operator
# (adduser, loginctl enable-linger, the user manager restarted, systemctl
# --user enable --now), and presses the button.
#
# usage: tests/rig/gpio-unit.sh BUILD_DIR CMAKE
# Exits 1 if a case failed, 77 where it cannot run here (STOPDORV_NO_SKIP=1:
# 1); STOPDORV_RIG_RESULTS as for run.sh.
set -eu
export LC_ALL=C
[ $# -eq 2 ] || { echo "usage: tests/rig/gpio-unit.sh BUILD_DIR CMAKE" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd) cmake=$2
. "$(dirname "$0")/../checks.sh"
. "$(dirname "$0")/systemd-layer.sh"
[ "$(dpkg --print-architecture)" = amd64 ] || skip "the rig boots an amd64 kernel"
for tool in gpiomon make udevadm loginctl; do
    command -v $tool >/dev/null || skip "no $tool (gpiod, make, udev, systemd)"
done
# Run by root in the machine: an ordinary user's PATH has no /usr/sbin.
[ -x /usr/sbin/adduser ] || skip "no adduser"
[ -x /lib/systemd/systemd ] || skip "no systemd to boot"

work=$build/rig-gpio-unit
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
layer=$work/layer
DESTDIR=$layer "$cmake" --install "$build" --prefix /usr >/dev/null
mkdir -p "$layer/etc/systemd/system" "$layer/mnt/rig"
# The udev rule and the sysusers entry come between the package's preinst
# and postinst, as dpkg unpacks them (with the entry there at boot,
# systemd-sysusers would make the group first).
mv "$layer/usr/lib/udev/rules.d/60-stopdorv-gpio.rules" "$layer/usr/lib/sysusers.d/stopdorv.conf" "$work/"
cp "$here/../../debian/stopdorv.preinst" "$work/preinst"
cp "$here/../../debian/stopdorv.postinst" "$work/postinst"
# Booted to the rig's own target: what the button needs, and the cases.
systemd_layer "$layer" "GPIO cases" systemd-udevd.service dbus.service systemd-logind.service
chmod -R a+rX "$work"
STOPDORV_RIG_SCRIPT=$here/gpio-unit-cases.sh STOPDORV_RIG_MODULES="configfs gpio-sim" \
    STOPDORV_RIG_LAYER=$layer \
    "$here/run.sh" "$layer/usr/bin/stopDORV" "$work" -
