#!/bin/sh
# The sound rig: boots Debian's own kernel, this release's, under
# qemu-system with TCG, with this machine's root shared read-only (9p), and
# runs tests/rig/cases.sh there: real aplaymidi, FluidSynth and aseqdump on
# a real ALSA sequencer, with a kernel and processes of the virtual
# machine's own, so nothing it stops or plays touches this machine. The
# kernel is amd64's under qemu-system-x86_64; for a board's root
# (STOPDORV_RIG_ROOT), arm64's under qemu-system-aarch64, which runs an
# armhf root too, as a Raspberry Pi's 64-bit kernel runs Raspberry Pi OS
# 32-bit (tests/rig/kernel.sh fetches it, never installed). Prints each
# case's verdict and the figures, and exits 1 if any case failed, 77 where
# the rig cannot run here.
#
# usage: tests/rig/run.sh STOPDORV TOOLS [BENCH] [CASE...]
#   STOPDORV  the command to test
#   TOOLS     where the rig's loudness and refuser programs are built
#   BENCH     where the bench's least and timeit are built, or "-" for none
#   CASE      no-sequencer held-notes two-players other-user no-player
#             refusing-port gone-port serial-interface virtual-port many-ports
#             past-any-count loop slow-player stopped-player shared-port
#             two-into-one loop-pause file-list loop-that-ends plays-once wrapped-loop
#             own-sessions interactive midi-through bench (default: all)
# STOPDORV_RIG_CACHE names the cache (default: ~/.cache/stopdorv-rig);
# STOPDORV_RIG_RESULTS a file to keep the verdicts and figures in;
# STOPDORV_RIG_CONSOLE a file to keep the virtual machine's console in; and
# STOPDORV_RIG_SCRIPT a script to run there instead of the cases (by hand, or
# tests/rig/gpio.sh's), and STOPDORV_RIG_MODULES more modules for it in
# /tmp/rig/ko. STOPDORV_RIG_LAYER names a directory to lay over the root,
# which then boots with systemd (tests/rig/gpio-unit.sh): the layer's own
# units run the script, with the rig's directory to mount from the 9p tag
# "rig". STOPDORV_RIG_QEMU gives the machine more of qemu's options (a
# network card: tests/rig/machines.sh), and STOPDORV_RIG_ENV more lines
# for the environment file. STOPDORV_RIG_ROOT names another system's root
# to boot instead of this machine's, an arm64 or armhf one
# (scripts/fresh-test's boards), with this tree inside it: then STOPDORV,
# TOOLS, BENCH and STOPDORV_RIG_SCRIPT are paths in that root, and its
# programs are the cases'.
set -eu
export LC_ALL=C
[ $# -ge 2 ] || { echo "usage: tests/rig/run.sh STOPDORV TOOLS [BENCH] [CASE...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
# Where the shared root lies here: nothing for this machine's own.
root=${STOPDORV_RIG_ROOT:-}
[ -z "$root" ] || root=$(realpath "$root")
[ "$root" != / ] || root=
if [ -z "$root" ]; then
    stop=$(realpath "$1")
    tools=$(realpath "$2")
else
    stop=$1 tools=$2
fi
bench=-
[ $# -lt 3 ] || bench=$3
[ "$bench" = - ] || [ -n "$root" ] || bench=$(realpath "$bench")
shift $(($# < 3 ? $# : 3))
cases=${*:-all}

# Where everything can run (STOPDORV_NO_SKIP=1), a skip is a failure.
. "$(dirname "$0")/../checks.sh"
if [ -z "$root" ]; then
    # The machine's own programs run inside, so the virtual machine is of its
    # architecture; qemu-user (an emulated system) cannot run qemu-system.
    [ "$(uname -m)" = x86_64 ] || skip "the rig boots an amd64 kernel, and this is $(uname -m)"
    arch=$(dpkg --print-architecture)
    [ "$arch" = amd64 ] || skip "the rig needs amd64 programs"
    for tool in fluidsynth aplaymidi aseqdump aconnect busybox; do
        command -v $tool >/dev/null || skip "no $tool"
    done
else
    case $here in
    "$root"/*) ;;
    *) echo "rig: this tree ($here) is not in $root, which the machine boots" >&2; exit 2 ;;
    esac
    arch=$(awk '$0 == "Package: dpkg" { p = 1 } p && /^Architecture: / { print $2; exit }' "$root/var/lib/dpkg/status")
    for tool in fluidsynth aplaymidi aseqdump aconnect busybox; do
        [ -x "$root/usr/bin/$tool" ] || [ -x "$root/bin/$tool" ] || skip "no $tool in $root"
    done
fi
case $arch in
amd64) karch=amd64 qemu=qemu-system-x86_64 ;;
arm64 | armhf) karch=arm64 qemu=qemu-system-aarch64 ;;
*) skip "the rig boots amd64 and arm64 kernels, not one for $arch" ;;
esac
# make, for the modules that tests/rig/kernel.sh builds.
for tool in $qemu cpio make; do
    command -v $tool >/dev/null || skip "no $tool"
done
soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
[ -r "$root$soundfont" ] || skip "no $soundfont (timgm6mb-soundfont)"

kernel=$("$here/kernel.sh" $karch)
version=$(cat "$kernel/done")
# Under /boot up to Debian 13, beside the modules in 14.
vmlinuz=$kernel/root/boot/vmlinuz-$version
[ -e "$vmlinuz" ] || vmlinuz=$kernel/root/lib/modules/$version/vmlinuz
# The modules of $@, with what they need first, as paths under the kernel's
# root.
modules() {
    for m in "$@"; do
        /sbin/modprobe -d "$kernel/root" -S "$version" --show-depends "$m"
    done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The initramfs: busybox, the modules for the 9p root, and an init that
# mounts it, runs the cases in it and powers off.
mkdir -p "$work/initramfs/bin" "$work/initramfs/ko" "$work/rig/ko"
if [ -z "$root" ]; then
    cp "$(command -v busybox)" "$work/initramfs/bin/busybox"
else
    cp "$root/bin/busybox" "$work/initramfs/bin/busybox" 2>/dev/null || cp "$root/usr/bin/busybox" "$work/initramfs/bin/busybox"
fi
layer=${STOPDORV_RIG_LAYER:-}
[ -z "$layer" ] || layer=$(realpath "$layer")
for ko in $(modules virtio_pci 9pnet_virtio 9p ${layer:+overlay}); do
    cp "$ko" "$work/initramfs/ko/"
    basename "$ko" >>"$work/initramfs/ko/order"
done
# The sequencer's, and any other that STOPDORV_RIG_MODULES names; the sound
# cases' own, by default: the ports of a serial MIDI interface on the
# machine's second UART, whose wire qemu writes to the rig's file "wire",
# of a virtual one, and Midi Through.
# shellcheck disable=SC2086
for ko in $(modules snd-seq ${STOPDORV_RIG_MODULES:-snd-seq-midi snd-serial-u16550 snd-virmidi snd-seq-dummy}); do
    cp "$ko" "$work/rig/ko/"
    basename "$ko" >>"$work/rig/ko/order"
done
cat >"$work/initramfs/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /root
mount -t proc proc /proc
mount -t devtmpfs dev /dev
while read -r ko; do insmod "/ko/$ko"; done </ko/order
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 root /root
mkdir /host && mount --bind /root /host
mount -t proc proc /root/proc
mount -t sysfs sys /root/sys
mount -t devtmpfs dev /root/dev
mount -t tmpfs -o mode=1777 tmpfs /root/tmp
mkdir -p /root/dev/shm && mount -t tmpfs -o mode=1777 tmpfs /root/dev/shm
mkdir -p /root/dev/pts && mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /root/dev/pts
mount -t tmpfs -o mode=0755 tmpfs /root/run
# What the cases need of this machine's that the tmpfs on /tmp covers, or a
# directory that others may not search (/root) keeps from the operator:
# bound from the host's root, under a tmpfs that anyone may search.
covered=/tmp
while IFS='	' read -r hiding path; do
    case "
$covered
" in
    *"
$hiding
"*) ;;
    *) mount -t tmpfs -o mode=0755 tmpfs "/root$hiding" && covered="$covered
$hiding" ;;
    esac
    mkdir -p "/root$path" && mount --bind "/host$path" "/root$path"
done </reach
mkdir /root/tmp/rig
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 rig /root/tmp/rig
chroot /root /bin/sh "$(cat /root/tmp/rig/cases)"
echo o >/proc/sysrq-trigger
EOF
# With a layer, the machine boots the root with systemd instead, the layer
# (read-only) and a tmpfs laid over it: the layer's units run the cases.
if [ -n "$layer" ]; then
    cat >"$work/initramfs/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /root /lower /layer /rw
mount -t proc proc /proc
mount -t devtmpfs dev /dev
while read -r ko; do insmod "/ko/$ko"; done </ko/order
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 root /lower
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 layer /layer
mount -t tmpfs -o mode=0755 tmpfs /rw
mkdir /rw/upper /rw/work
mount -t overlay -o lowerdir=/layer:/lower,upperdir=/rw/upper,workdir=/rw/work overlay /root
umount /proc
exec switch_root /root /lib/systemd/systemd
EOF
fi
chmod 0755 "$work/initramfs/init"
# The directories of the command, the tools, the bench and the cases, each
# with the highest directory above it that would hide it in the machine:
# /tmp, which a tmpfs covers there, or one that others may not search.
hiding() {
    d= rest=${1#/}
    while [ -n "$rest" ]; do
        d=$d/${rest%%/*}
        [ "$rest" != "${rest#*/}" ] || return 1
        rest=${rest#*/}
        [ "$d" != /tmp ] || { echo /tmp; return 0; }
        case $(stat -c %A "$root$d") in *x | *t) ;; *) echo "$d"; return 0 ;; esac
    done
    return 1
}
: >"$work/initramfs/reach"
for path in "$(dirname "$stop")" "$tools" "$(dirname "${here#"$root"}")" "$bench"; do
    [ "$path" != - ] || continue
    ! above=$(hiding "$path") || printf '%s\t%s\n' "$above" "$path" >>"$work/initramfs/reach"
done
(cd "$work/initramfs" && find . | cpio -o -H newc --quiet) >"$work/initrd"
cat >"$work/rig/env" <<EOF
STOPDORV='$stop'
TOOLS='$tools'
BENCH='$([ "$bench" = - ] || echo "$bench")'
SOUNDFONT='$soundfont'
CASES='$cases'
${STOPDORV_RIG_ENV:-}
EOF
echo "${STOPDORV_RIG_SCRIPT:-${here#"$root"}/cases.sh}" >"$work/rig/cases"
chmod -R a+rwX "$work/rig"

# The machine, by the kernel's architecture, with its console and the wire
# of the serial MIDI interface. amd64: the pc's second UART. qboot, where
# qemu has it, boots in a fraction of SeaBIOS's time. The plain qemu64
# processor: with every feature that TCG can emulate (-cpu max), glibc
# picks string functions that TCG runs slowly: on one host core the held
# notes went quiet 0.56 s after the start, against 0.43 s. arm64: the virt
# machine, whose only UART is its console, with a 16550 on PCI for the wire,
# and a Raspberry Pi 4's Cortex-A72, which runs armhf programs as the Pi
# does; its GICv3 gives the virtio devices MSIs, so that the UART's
# interrupt line is its own.
if [ $karch = amd64 ]; then
    set -- -machine pc -cpu qemu64 -serial "file:$work/console" -serial "file:$work/rig/wire"
    [ ! -r /usr/share/qemu/qboot.rom ] || set -- "$@" -bios /usr/share/qemu/qboot.rom
    console=ttyS0 limit=600
else
    set -- -machine virt,gic-version=3 -cpu cortex-a72 -serial "file:$work/console" \
        -chardev "file,id=wire,path=$work/rig/wire" -device pci-serial,chardev=wire
    console=ttyAMA0 limit=1800
fi
[ -z "$layer" ] ||
    set -- "$@" -virtfs "local,path=$layer,mount_tag=layer,security_model=none,readonly=on,multidevs=remap"
# shellcheck disable=SC2086
set -- "$@" ${STOPDORV_RIG_QEMU:-}
start=$(date +%s)
timeout $limit $qemu -accel tcg "$@" -smp 2 -m 1024 \
    -nodefaults -no-user-config -display none -no-reboot \
    -kernel "$vmlinuz" -initrd "$work/initrd" \
    -append "console=$console quiet panic=-1 rdinit=/init" \
    -virtfs "local,path=${root:-/},mount_tag=root,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$work/rig,mount_tag=rig,security_model=none" || true
took=$(($(date +%s) - start))
[ -z "${STOPDORV_RIG_CONSOLE:-}" ] || cp "$work/console" "$STOPDORV_RIG_CONSOLE"
if [ ! -e "$work/rig/done" ]; then
    echo "rig: the virtual machine did not finish the cases ($took s); its console:" >&2
    tail -n 40 "$work/console" >&2
    exit 1
fi
echo "rig: Debian's kernel $version under $qemu (TCG)${root:+ with the $arch root $root}, $took s"
cat "$work/rig/results"
[ ! -e "$work/rig/figures" ] || cat "$work/rig/figures"
[ ! -e "$work/rig/times" ] || awk '{ printf "rig: %s took %.1f s\n", $1, $2 / 1000 }' "$work/rig/times"
[ -z "${STOPDORV_RIG_RESULTS:-}" ] || cat "$work/rig/results" "$work/rig/figures" >"$STOPDORV_RIG_RESULTS" 2>/dev/null || true
passed=$(grep -c '^ok ' "$work/rig/results" || true)
failed=$(grep -c '^FAILED ' "$work/rig/results" || true)
echo "rig: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
