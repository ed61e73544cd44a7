# Sourced by scripts/fresh-test: the sound rig on the boards' kernel. In a
# system of arm64 or armhf, once its package is installed, Debian's own
# arm64 kernel of its release boots under qemu-system-aarch64 (TCG) with
# that system's root, programs and installed command (tests/rig/run.sh with
# STOPDORV_RIG_ROOT): an armhf root on it, as Raspberry Pi OS 32-bit runs
# on a Pi 4's or 5's 64-bit kernel. qemu-system runs natively, in the rig's
# host: a system of this machine's architecture and the board's release,
# whose cross compiler also builds the modules that the kernel lacks
# (tests/rig/kernel.sh). The host is kept in $cache for a day (as
# SUITE-ARCH.rig.tar), and the kernel with its modules in $cache/rig. It
# uses fresh-test's step, logged, inside and make_base, and the system that
# try_system runs.

# The sound cases that the boards run, with the GPIO press: by default those
# whose path through the kernel is a board's own (the sequencer without and
# with a synth, the serial and virtual interfaces' drivers, a client's
# input pool, a kernel client), which take about a fourth of the time of
# all. STOPDORV_BOARD_CASES names others, or "all": every case of the amd64
# rig but the bench (which would time the emulator), and every GPIO case.
board_cases=${STOPDORV_BOARD_CASES:-no-sequencer held-notes serial-interface virtual-port many-ports midi-through}

# The rig's host for the suite $1, unpacked at $2 once in a run; made with
# what it needs, or taken from the cache. The boards take turns at it.
rig_host() {
    local suite=$1 dir=$2 tar=$cache/$1-$host_arch.rig.tar lock
    exec {lock}>"$cache/rig-host.lock"
    flock "$lock"
    if [ ! -e "$dir/done" ]; then
        if [ -n "$(find "$tar" -mmin -1440 2>/dev/null)" ]; then
            rm -rf "$dir" && mkdir -p "$dir" && tar -x -C "$dir" -f "$tar"
        else
            holder='' make_base "$suite" "$host_arch" "$(check_release "$suite")" || { exec {lock}>&-; return 1; }
            rm -rf "$dir" && mkdir -p "$dir$tree" && tar -x -C "$dir" -f "$cache/$suite-$host_arch.tar"
            cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
            if ! holder='' logged "the rig's host: $suite/$host_arch with qemu-system-arm" \
                "$logs/$suite-$host_arch.rig-host.log" inside "$dir" \
                "dpkg --add-architecture arm64 && apt-get update -qq &&
                apt-get install -y --no-install-recommends qemu-system-arm cpio kmod xz-utils zstd make \
                    gcc-aarch64-linux-gnu"; then
                exec {lock}>&-
                return 1
            fi
            tar -C "$dir" -cf "$tar.new" . && mv "$tar.new" "$tar"
        fi
        touch "$dir/done"
    fi
    exec {lock}>&-
}

# One run of tests/rig/run.sh in the host, on the root of the board's
# system $1, named $2, its log and verdicts as SUITE-ARCH.$3; the rest is
# its environment and arguments, as in the board's root.
board_rig() {
    local system=$1 what=$2 kind=$3 name=${1/\//-}
    shift 3
    mkdir -p "$cache/rig"
    rm -f "$logs/$name.$kind-results.txt"
    where_override="qemu-system (aarch64)" holder='' logged "$what" "$logs/$name.$kind.log" \
        bash -c 'binds=$0 inside "$@"' "$work/$name:/board $cache/rig:/cache $logs:/logs" "$work/rig-host" \
        "STOPDORV_RIG_ROOT=/board STOPDORV_RIG_CACHE=/cache STOPDORV_RIG_RESULTS=/logs/$name.$kind-results.txt \
            $*" || true
    if [ -s "$logs/$name.$kind-results.txt" ]; then
        mapfile -t -O ${#rig[@]} rig < <(sed "s|^|$system: |" "$logs/$name.$kind-results.txt")
    else
        rig+=("$system: no verdicts from the rig ($kind)")
    fi
    ! grep -q '^FAILED ' "$logs/$name.$kind-results.txt" 2>/dev/null && grep -q '^ok ' "$logs/$name.$kind-results.txt"
}

# Whether the system $1 is a board's under the emulator; natively,
# scripts/test runs the amd64 rig.
board() {
    [ -n "$holder" ] && case ${1#*/} in arm64 | armhf) ;; *) false ;; esac
}

# The rig's cases and programs, built for the board, where the host sees
# them (the tree lies on the emulator's tmpfs), and the installed watcher
# as the GPIO cases' prefix. Before the package build, so at the idle
# class, while the native systems run.
board_programs_step() {
    board "$1" || return 0
    step "$1" rig-programs "the rig's programs, built for ${1#*/}" \
        "scripts/deps board >/dev/null &&
        rm -rf /var/tmp/rig && mkdir -p /var/tmp/rig/tests /var/tmp/rig/gpio &&
        cp -R tests/checks.sh tests/rig /var/tmp/rig/tests/ && ln -s /usr /var/tmp/rig/gpio/prefix &&
        cmake -S . -B /var/tmp/rig/build -DSTOPDORV_DEVELOPER_CHECKS=OFF -DBUILD_TESTING=ON >/dev/null &&
        cmake --build /var/tmp/rig/build --target rig_programs >/dev/null"
}

# The rig's cases on the board, once its package is installed.
board_rig_step() {
    board "$1" || return 0
    rig_host "${1%%/*}" "$work/rig-host" || return 1
    local gpio=press ok=0
    [ "$board_cases" != all ] || gpio=all
    board_rig "$1" "the sound rig on arm64's kernel: $board_cases" rig \
        /board/var/tmp/rig/tests/rig/run.sh /usr/bin/stopDORV /var/tmp/rig/build/tests/rig - "$board_cases" || ok=1
    board_rig "$1" "the GPIO stop button on arm64's kernel: $gpio" rig-gpio \
        STOPDORV_RIG_SCRIPT=/var/tmp/rig/tests/rig/gpio-cases.sh "STOPDORV_RIG_MODULES='configfs gpio-sim'" \
        /board/var/tmp/rig/tests/rig/run.sh /usr/bin/stopDORV /var/tmp/rig/gpio - "$gpio" || ok=1
    return $ok
}
