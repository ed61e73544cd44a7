#!/bin/sh
# Builds gpio-sim, the kernel's simulated GPIO chip, for the rig's kernel
# (this release's linux-image-amd64), and prints the directory of its
# modules, irq_sim.ko and gpio-sim.ko, with the file "order" that lists them
# as they load, and "kernel" that names none of the kernel's own. Debian 14's
# kernel builds gpio-sim itself: then "order" is empty and "kernel" names
# gpio-sim, for run.sh's STOPDORV_RIG_MODULES. Up to Debian 13 it is built
# out of tree from the release's own kernel source
# (linux-source, of which only gpio-sim.c, gpiolib.h and irq_sim.c are
# unpacked) against the kernel's headers, all fetched with apt-get download
# into the rig's cache (STOPDORV_RIG_CACHE) and never installed; once per
# kernel. irq_sim.c calls irq_to_desc(), which a module may not: it calls
# generic_handle_irq() there instead, which does the same.
# usage: tests/rig/gpio-sim.sh
set -eu
export LC_ALL=C
cache=${STOPDORV_RIG_CACHE:-${HOME:-/root}/.cache/stopdorv-rig}
image=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[ -n "$image" ] || { echo "rig: apt names no kernel for linux-image-amd64 (apt-get update?)" >&2; exit 1; }
version=${image#linux-image-}
sim=$cache/gpio-sim-$version
# (A cache of a version before the file "kernel" is made again.)
if [ ! -e "$sim/done" ] || [ ! -e "$sim/module/kernel" ]; then
    rm -rf "$sim"
    mkdir -p "$sim/deb" "$sim/build" "$sim/module"
    headers=linux-headers-$version
    # The headers, and what they build with (the kbuild tools and the
    # common headers).
    packages="$headers $(apt-cache depends "$headers" | awk '$1 == "Depends:" && $2 ~ /^linux-(headers|kbuild)-/ { print $2 }')"
    # shellcheck disable=SC2086
    (cd "$sim/deb" && apt-get download -q $packages >/dev/null 2>&1) ||
        { echo "rig: apt-get download $packages failed" >&2; exit 1; }
    for deb in "$sim"/deb/*.deb; do dpkg-deb -x "$deb" "$sim/root"; done
    rm -rf "$sim/deb"
    kdir=$sim/root/usr/src/$headers
    if grep -q '^CONFIG_GPIO_SIM=m$' "$kdir/.config"; then
        # The kernel has it (Debian 14): the rig loads its own.
        : >"$sim/module/order"
        echo gpio-sim >"$sim/module/kernel"
        touch "$sim/done"
        echo "$sim/module"
        exit 0
    fi
    source=linux-source-$(echo "$version" | sed 's/^\([0-9]*\.[0-9]*\).*/\1/')
    mkdir "$sim/deb"
    (cd "$sim/deb" && apt-get download -q "$source" >/dev/null 2>&1) ||
        { echo "rig: apt-get download $source failed" >&2; exit 1; }
    dpkg-deb -x "$sim"/deb/*.deb "$sim/root"
    rm -rf "$sim/deb"
    tarball=$(ls "$sim"/root/usr/src/linux-source-*.tar.*)
    top=$(basename "${tarball%.tar.*}")
    tar -x -C "$sim" -f "$tarball" "$top/drivers/gpio/gpio-sim.c" "$top/drivers/gpio/gpiolib.h" \
        "$top/kernel/irq/irq_sim.c"
    rm -f "$tarball"
    cp "$sim/$top/drivers/gpio/gpio-sim.c" "$sim/$top/drivers/gpio/gpiolib.h" \
        "$sim/$top/kernel/irq/irq_sim.c" "$sim/build/"
    sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$sim/build/irq_sim.c"
    printf '\n#include <linux/module.h>\nMODULE_LICENSE("GPL");\n' >>"$sim/build/irq_sim.c"
    printf 'obj-m += irq_sim.o gpio-sim.o\n' >"$sim/build/Kbuild"
    # The headers' Makefile names the common headers, and in Debian 14 its
    # own directory as KBUILD_OUTPUT, by their installed paths: they are
    # pointed here, where the packages were unpacked.
    sed -i "s|/usr/src/|$sim/root/usr/src/|g" "$kdir/Makefile"
    # No BTF for them (Debian 13's kernel would want pahole for it): the
    # rig loads them with insmod, and needs none.
    make -s -C "$kdir" M="$sim/build" CONFIG_DEBUG_INFO_BTF_MODULES= modules >"$sim/build.log" 2>&1 ||
        { cat "$sim/build.log" >&2; echo "rig: gpio-sim did not build" >&2; exit 1; }
    cp "$sim/build/irq_sim.ko" "$sim/build/gpio-sim.ko" "$sim/module/"
    # What the rig loads, in order; none of the kernel's own.
    printf 'irq_sim.ko\ngpio-sim.ko\n' >"$sim/module/order"
    : >"$sim/module/kernel"
    touch "$sim/done"
fi

echo "$sim/module"
