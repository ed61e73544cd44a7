# Sourced by scripts/fresh-test: the holder, a process in a user namespace of
# the run's own whose binfmt_misc runs another architecture's programs
# through qemu-user, and the commands that run in its namespaces. It uses
# fresh-test's $cache and $work.

# The user namespace that hosts the current system of another architecture.
holder=
stop_holder() {
    unset QEMU_CPU
    [ -n "$holder" ] || return 0
    kill -KILL "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    holder=
}
# Runs a command in the user and mount namespaces of the holder, if any.
hosted() {
    if [ -n "$holder" ]; then
        nsenter --target "$holder" --user --mount --preserve-credentials -- "$@"
    else
        "$@"
    fi
}
export -f hosted
export holder

# qemu-user for Debian architecture $1, as binfmt_misc's register line:
# the ELF header it runs, and the emulator, opened now (F) so that it need
# not be inside the system.
binfmt_line() {
    local qemu=$cache/qemu/usr/bin mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    case $1 in
    arm64) printf ':qemu-aarch64:M::%s:%s:%s:F' \
        '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' "$mask" \
        "$qemu/qemu-aarch64-static" ;;
    armhf) printf ':qemu-arm:M::%s:%s:%s:F' \
        '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' "$mask" \
        "$qemu/qemu-arm-static" ;;
    riscv64) printf ':qemu-riscv64:M::%s:%s:%s:F' \
        '\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xf3\x00' "$mask" \
        "$qemu/qemu-riscv64-static" ;;
    *) return 1 ;;
    esac
}

# Starts the holder for architecture $1: a process in a user namespace that
# maps every id to itself, with a mount namespace whose binfmt_misc runs that
# architecture through qemu-user. It dies with this script.
start_holder() {
    local line me
    line=$(binfmt_line "$1") || { echo "fresh-test: no emulator known for $1" >&2; return 1; }
    setpriv --pdeathsig KILL -- unshare --user --mount --propagation private -- sleep infinity 9>&- &
    holder=$!
    me=$(readlink /proc/self/ns/user)
    while [ "$(readlink "/proc/$holder/ns/user" 2>/dev/null)" = "$me" ]; do sleep 0.01; done
    kill -0 "$holder" 2>/dev/null || { echo "fresh-test: cannot make a user namespace" >&2; return 1; }
    echo "0 0 4294967295" >"/proc/$holder/uid_map"
    echo "0 0 4294967295" >"/proc/$holder/gid_map"
    if ! hosted sh -c 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
        printf "%s\n" "$1" >/proc/sys/fs/binfmt_misc/register' binfmt "$line"; then
        echo "fresh-test: this kernel cannot give a user namespace a binfmt_misc of its own" \
            "(Linux 6.7 and later can), so $1 cannot be emulated here" >&2
        return 1
    fi
    # The processor that qemu emulates, for every program of the system
    # (inside passes it on): for arm64 a Raspberry Pi 4's, Cortex-A72, of
    # ARMv8.0, Debian's baseline. qemu's default, every feature it knows,
    # works out pointer authentication in software: a C++ file of the
    # suite's kind compiled in 18.0 s with it, 10.1 s without.
    case $1 in
    arm64) export QEMU_CPU=cortex-a72 ;;
    *) unset QEMU_CPU ;;
    esac
}

# qemu-user-static, unpacked into the cache: installing it could register it
# on the machine itself, as systemd's binfmt service would.
fetch_qemu() {
    [ -z "$(find "$cache/qemu/usr/bin/qemu-arm-static" -mmin -1440 2>/dev/null)" ] || return 0
    rm -rf "$cache/qemu" "$work/qemu"
    mkdir "$work/qemu"
    (cd "$work/qemu" && { apt-get -o APT::Sandbox::User=root download qemu-user-static ||
        { apt-get update -qq && apt-get -o APT::Sandbox::User=root download qemu-user-static; }; }) >/dev/null
    dpkg-deb -x "$work"/qemu/qemu-user-static_*.deb "$cache/qemu"
    touch "$cache/qemu/usr/bin/qemu-arm-static"
}

# The CPUs that this process may use, in $1 shares of about one size, each
# as a list for taskset.
cpu_shares() {
    local list range i j share cpus=()
    list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
    for range in ${list//,/ }; do
        for ((i = ${range%-*}; i <= ${range#*-}; i++)); do cpus+=("$i"); done
    done
    for ((i = 0; i < $1; i++)); do
        share=
        for ((j = i * ${#cpus[@]} / $1; j < (i + 1) * ${#cpus[@]} / $1; j++)); do
            share+=${share:+,}${cpus[j]}
        done
        echo "$share"
    done
}
