#!/bin/sh
# Fetches the kernel that linux-image-ARCH names in this machine's apt
# (another architecture's where apt has it added), into the rig's cache,
# never installed, and prints its directory: root/, the packages unpacked,
# with the modules uncompressed (for busybox's insmod) and indexed, and the
# file "done", which names its version. What the rig's cases load that this
# kernel lacks (gpio-sim up to Debian 13; the serial and virtual MIDI
# drivers on arm64) is built from the release's own kernel source against
# its headers, cross-compiled for another architecture, into the modules'
# updates/: only gpio-sim.c, gpiolib.h, irq_sim.c, serial-u16550.c,
# virmidi.c and seq_virmidi.c are unpacked. irq_sim.c calls irq_to_desc(),
# which a module may not: it calls generic_handle_irq() there instead,
# which does the same. Once per kernel; runs that share the cache take
# turns.
# usage: tests/rig/kernel.sh ARCH
# STOPDORV_RIG_CACHE names the cache (default: ~/.cache/stopdorv-rig).
set -eu
export LC_ALL=C
[ $# -eq 1 ] || { echo "usage: tests/rig/kernel.sh ARCH" >&2; exit 2; }
arch=$1
cache=${STOPDORV_RIG_CACHE:-${HOME:-/root}/.cache/stopdorv-rig}
mkdir -p "$cache"
# What apt says package $1 depends on, by plain names: it names another
# architecture's packages with it (NAME:ARCH), and the ones it takes for
# them in <>.
depends() {
    apt-cache depends "$1" 2>/dev/null | sed 's/[<>]//g; s/:[a-z0-9]*$//'
}
image=$(depends "linux-image-$arch:$arch" | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[ -n "$image" ] || { echo "rig: apt names no kernel for linux-image-$arch (apt-get update?)" >&2; exit 1; }
kernel=$cache/$image
exec 8>"$cache/$image.lock"
flock 8
# (A cache from before the modules were built into it is made again.)
if [ ! -e "$kernel/done" ] || [ ! -e "$kernel/built" ]; then
    rm -rf "$kernel"
    mkdir -p "$kernel/deb"
    version=${image#linux-image-}
    # Debian 14 splits the image into packages of its version (linux-base-,
    # linux-binary- and linux-modules-VERSION), on which it depends.
    parts=$(depends "$image:$arch" | awk -v v="$version" '$1 == "Depends:" &&
        $2 ~ /^linux-[a-z]+-/ && substr($2, length($2) - length(v) + 1) == v { print $2 ":'"$arch"'" }')
    # shellcheck disable=SC2086
    (cd "$kernel/deb" && apt-get download -q "$image:$arch" $parts >/dev/null 2>&1) ||
        { echo "rig: apt-get download $image $parts failed" >&2; exit 1; }
    for deb in "$kernel"/deb/*.deb; do dpkg-deb -x "$deb" "$kernel/root"; done
    rm -rf "$kernel/deb"
    # Debian 12's kernel has its modules under /lib, 13's and later under
    # /usr/lib (with a /lib of other things, in 14): both, for whichever of
    # the two the machine's depmod and modprobe take.
    if [ ! -d "$kernel/root/lib/modules" ]; then
        mkdir -p "$kernel/root/lib" && ln -s ../usr/lib/modules "$kernel/root/lib/modules"
    elif [ ! -d "$kernel/root/usr/lib/modules" ]; then
        mkdir -p "$kernel/root/usr/lib" && ln -s ../../lib/modules "$kernel/root/usr/lib/modules"
    fi
    modules=$kernel/root/lib/modules/$version
    find "$modules/" \( -name '*.ko.xz' -o -name '*.ko.zst' \) | while read -r ko; do
        case $ko in
        *.xz) xz -d "$ko" ;;
        *.zst) zstd -q -d --rm "$ko" ;;
        esac
    done
    /sbin/depmod -b "$kernel/root" "$version"

    # The rig's modules that the kernel lacks, each with the source files it
    # is made of.
    missing=
    for m in gpio-sim snd-serial-u16550 snd-virmidi; do
        /sbin/modprobe -d "$kernel/root" -S "$version" --show-depends $m >/dev/null 2>&1 || missing="$missing $m"
    done
    if [ -n "$missing" ]; then
        src=$kernel/src
        mkdir -p "$src/deb" "$src/build"
        headers=linux-headers-$version
        # The headers, and what they build with: the common headers, and the
        # kbuild tools, which are this machine's (Multi-Arch: foreign).
        packages="$headers:$arch $(depends "$headers:$arch" | awk '$1 == "Depends:" && $2 ~ /^linux-(headers|kbuild)-/ { print $2 }')"
        packages="$packages linux-source-$(echo "$version" | sed 's/^\([0-9]*\.[0-9]*\).*/\1/')"
        # shellcheck disable=SC2086
        (cd "$src/deb" && apt-get download -q $packages >/dev/null 2>&1) ||
            { echo "rig: apt-get download $packages failed" >&2; exit 1; }
        for deb in "$src"/deb/*.deb; do dpkg-deb -x "$deb" "$src/root"; done
        rm -rf "$src/deb"
        tarball=$(ls "$src"/root/usr/src/linux-source-*.tar.*)
        top=$(basename "${tarball%.tar.*}")
        files= kbuild=
        for m in $missing; do
            case $m in
            gpio-sim)
                files="$files drivers/gpio/gpio-sim.c drivers/gpio/gpiolib.h kernel/irq/irq_sim.c"
                kbuild="${kbuild}obj-m += irq_sim.o gpio-sim.o\n"
                ;;
            snd-serial-u16550)
                files="$files sound/drivers/serial-u16550.c"
                kbuild="${kbuild}obj-m += snd-serial-u16550.o\nsnd-serial-u16550-y := serial-u16550.o\n"
                ;;
            snd-virmidi)
                files="$files sound/drivers/virmidi.c sound/core/seq/seq_virmidi.c"
                kbuild="${kbuild}obj-m += snd-virmidi.o snd-seq-virmidi.o\n"
                kbuild="${kbuild}snd-virmidi-y := virmidi.o\nsnd-seq-virmidi-y := seq_virmidi.o\n"
                ;;
            esac
        done
        # shellcheck disable=SC2086
        tar -x -C "$src" -f "$tarball" $(for f in $files; do echo "$top/$f"; done)
        rm -f "$tarball"
        for f in $files; do cp "$src/$top/$f" "$src/build/"; done
        if [ -e "$src/build/irq_sim.c" ]; then
            sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$src/build/irq_sim.c"
            printf '\n#include <linux/module.h>\nMODULE_LICENSE("GPL");\n' >>"$src/build/irq_sim.c"
        fi
        # shellcheck disable=SC2059
        printf "$kbuild" >"$src/build/Kbuild"
        kdir=$src/root/usr/src/$headers
        # The headers' Makefile names the common headers, and in Debian 14 its
        # own directory as KBUILD_OUTPUT, by their installed paths: they are
        # pointed here, where the packages were unpacked.
        sed -i "s|/usr/src/|$src/root/usr/src/|g" "$kdir/Makefile"
        # No BTF for them (Debian 13's kernel would want pahole for it): the
        # rig loads them with insmod, and needs none. The compiler is the
        # kernel's own, which its headers name (a cross compiler for another
        # architecture: gcc-N-aarch64-linux-gnu, for arm64).
        make -s -C "$kdir" M="$src/build" CONFIG_DEBUG_INFO_BTF_MODULES= modules >"$kernel/build.log" 2>&1 ||
            { cat "$kernel/build.log" >&2; echo "rig:$missing did not build for $version" >&2; exit 1; }
        mkdir -p "$modules/updates"
        cp "$src"/build/*.ko "$modules/updates/"
        rm -rf "$src"
        /sbin/depmod -b "$kernel/root" "$version"
    fi
    echo "${missing# }" >"$kernel/built"
    echo "$version" >"$kernel/done"
fi
echo "$kernel"
