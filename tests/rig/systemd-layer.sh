# Sourced by the rig's harnesses that boot with systemd (gpio-unit.sh,
# units.sh): systemd_layer LAYER WHAT SERVICES... lays into the layer at
# LAYER the units that boot the machine to a target of its own, so that no
# service of this system's multi-user.target starts, only SERVICES (such as
# dbus.service) and rig.service, which runs the cases (WHAT names them) once
# the machine is up, with the rig's directory mounted, and powers off after
# them, whatever they did.
systemd_layer() {
    layer=$1 what=$2
    shift 2
    mkdir -p "$layer/etc/systemd/system" "$layer/etc/tmpfiles.d" "$layer/mnt/rig"
    cat >"$layer/etc/systemd/system/rig.service" <<UNIT
[Unit]
Description=The rig's $what
After=$*

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 rig /mnt/rig && exec /bin/sh "\$(cat /mnt/rig/cases)"'
ExecStopPost=/bin/sh -c 'sync; echo o >/proc/sysrq-trigger'
StandardOutput=journal+console
UNIT
    cat >"$layer/etc/systemd/system/rig.target" <<UNIT
[Unit]
Description=The rig
Requires=basic.target $* rig.service
After=basic.target
AllowIsolate=yes
UNIT
    ln -s rig.target "$layer/etc/systemd/system/default.target"
    # The machine's /tmp is this one's, where the build may lie: kept, not
    # emptied at boot as Debian's tmpfiles.d/tmp.conf would empty it.
    echo 'd /tmp 1777 root root -' >"$layer/etc/tmpfiles.d/tmp.conf"
    # The cases add users, and useradd rewrites the shadow files, which the
    # overlay would first copy up from the root.
    shadow_files "$layer/etc"
}
