#!/bin/sh
# A show of three machines: the rig boots three virtual machines of this
# system (tests/rig/run.sh), a, b and c, each with Debian's own kernel, the
# package laid over /usr/local as `cmake --install --prefix /usr/local` lays
# it out, an OpenSSH server of this release (tests/rig/sshd.sh) and a
# player into a listener, on one network: qemu's multicast socket, in a
# network namespace of the rig's own. tests/rig/machine.sh sets up each;
# on a, tests/rig/machines-cases.sh follows the README's setup as the
# operator and presses the button.
#
# usage: tests/rig/machines.sh BUILD_DIR CMAKE [CASE...]
# Exits 1 if a case failed, 77 where it cannot run here (STOPDORV_NO_SKIP=1:
# 1); STOPDORV_RIG_RESULTS as for run.sh.
set -eu
export LC_ALL=C
[ $# -ge 2 ] || { echo "usage: tests/rig/machines.sh BUILD_DIR CMAKE [CASE...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd) cmake=$2
shift 2
work=$build/rig-machines

# Inside the namespace: the network, then the three machines at once; a's
# verdicts are the rig's.
if [ -n "${STOPDORV_RIG_NETWORK:-}" ]; then
    . "$here/../checks.sh"
    busybox ip link set lo up multicast on
    busybox ip route add 224.0.0.0/4 dev lo
    # machine NAME N [CASE...]: boots the machine NAME, 10.0.0.N.
    machine() {
        name=$1 n=$2
        shift 2
        STOPDORV_RIG_SCRIPT=$here/machine.sh STOPDORV_RIG_MODULES=virtio_net \
            STOPDORV_RIG_QEMU="-netdev socket,id=show,mcast=230.0.0.1:5000,localaddr=127.0.0.1
                -device virtio-net-pci,netdev=show,mac=52:54:00:00:00:0$n" \
            STOPDORV_RIG_ENV="MACHINE=$name
SHOW='$work'" "$here/run.sh" "$work/pkg/usr/local/bin/stopDORV" "$work" - "$@"
    }
    (
        unset STOPDORV_RIG_RESULTS
        STOPDORV_RIG_CONSOLE=$work/console.b machine b 2 >"$work/b.log" 2>&1 &
        STOPDORV_RIG_CONSOLE=$work/console.c machine c 3 >"$work/c.log" 2>&1 &
        wait
    ) &
    rc=0
    STOPDORV_RIG_CONSOLE=${STOPDORV_RIG_CONSOLE:-$work/console.a} machine a 1 "$@" || rc=$?
    wait
    # What b and c said beside their kernel's lines.
    [ "$rc" -eq 0 ] || for m in b c; do
        echo "rig: $m's console, its kernel's lines left out:" >&2
        grep -av '^\[' "$work/console.$m" | tail -n 20 >&2
    done
    exit "$rc"
fi

. "$(dirname "$0")/../checks.sh"
[ "$(dpkg --print-architecture)" = amd64 ] || skip "the rig boots an amd64 kernel"
for tool in pdsh ssh ssh-keygen ssh-keyscan sftp unshare busybox; do
    command -v $tool >/dev/null || skip "no $tool (pdsh, openssh-client, util-linux, busybox)"
done
rm -rf "$work"
mkdir -p "$work/keys"
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/pkg "$cmake" --install "$build" --prefix /usr/local >/dev/null
cp -R "$("$here/sshd.sh")/root" "$work/sshd"
# Fetched before the namespace, where apt may not work.
"$here/kernel.sh" amd64 >/dev/null
# The rig's own key, which lets a's root in on b and c to start and check
# their players, and each machine's host key, which a's root knows.
ssh-keygen -q -t ed25519 -N '' -C rig -f "$work/keys/control"
for m in a b c; do
    ssh-keygen -q -t ed25519 -N '' -C "$m" -f "$work/keys/host_$m"
    echo "$m $(cut -d' ' -f1,2 "$work/keys/host_$m.pub")" >>"$work/keys/known_hosts"
done
chmod -R a+rX "$work"
chmod 0600 "$work"/keys/control "$work"/keys/host_?
# Root in a namespace of its own, or, for a user, in a user namespace too.
user=
[ "$(id -u)" -eq 0 ] || user=-r
STOPDORV_RIG_NETWORK=1 unshare $user -n "$0" "$build" "$cmake" "$@"
