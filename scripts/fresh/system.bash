# Sourced by scripts/fresh-test: one system's steps, from its base system
# to its verdicts, with fresh-test's functions (step, logged, unpack_system,
# end_system, and the steps of scripts/fresh/steps.bash) and the run's own
# $work, $cache, $logs and $mirror.

# The base system of suite $1 for architecture $2, with mmdebstrap's
# options $3 (check_release's), in $cache/SUITE-ARCH.tar, made afresh unless
# the cache has one from the last day.
make_base() {
    local suite=$1 arch=$2 stale=$3 base=$cache/$1-$2.tar
    if [ -n "$(find "$base" -mmin -1440 2>/dev/null)" ]; then
        echo "  base system from the cache ($base)"
        return 0
    fi
    # In namespaces of its own, so that nothing it mounts outlives it, and
    # with its temporary files in the work tree. For another architecture
    # mmdebstrap looks for the emulator in binfmt_misc, and cannot mount
    # /sys in a user namespace.
    logged "mmdebstrap --variant=minbase $suite ($arch)" "$logs/$suite-$arch.base.log" \
        hosted env TMPDIR="$work" unshare --mount --pid --fork --kill-child --propagation private -- \
        sh -euc 'mount -t proc proc /proc
            if [ -n "$holder" ]; then
                mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
                set -- --skip=chroot/mount/sys "$@"
            fi
            exec mmdebstrap "$@"' \
        mmdebstrap --variant=minbase --mode=root --quiet --arch="$arch" ${stale:+"$stale"} \
        "$suite" "$work/$suite-$arch.base.tar" "deb $mirror $suite main" || return 1
    mv "$work/$suite-$arch.base.tar" "$base"
}

# A snapshot of the archive keeps a suite's Release past its Valid-Until
# (unstable's lasts a week): apt then refuses it, unless told not to check.
# Prints mmdebstrap's option for that where suite $1 needs it, and says so on
# standard error; the system keeps that setting, and piuparts is told too.
check_release() {
    local until
    until=$(curl -fsS "${mirror%/}/dists/$1/Release" | sed -n 's/^Valid-Until: //p') || until=
    if [ -n "$until" ] && [ "$(date -d "$until" +%s)" -lt "$(date +%s)" ]; then
        echo "  the archive's $1 Release expired on $until: apt's Check-Valid-Until is off" >&2
        echo '--aptopt=Acquire::Check-Valid-Until "false"'
    fi
}

# What scripts/test and the package build of the system $2 skipped, and why,
# from their logs, each line told as of $1 (SUITE/ARCH).
skipped_tests() {
    grep '^skipped ' "$logs/$2.test.log" 2>/dev/null | sed "s|^skipped |$1 |" || true
    grep '^skipped ' "$logs/$2.user.log" 2>/dev/null | sed "s|^skipped |$1 as a user: |" || true
    # The package build's suite, which dh_auto_test runs verbosely: "N: file:
    # line: Skipped", "N: the reason", "N: [  SKIPPED ] name".
    awk -v label="$1" '/^[0-9]+: .*: Skipped$/ { n = $1; getline; why = substr($0, length(n) + 2); next }
        $1 == n && $2 == "[" && $3 == "SKIPPED" { print label " package build: " $5 ": " why; n = "" }' \
        "$logs/$2.package.log" 2>/dev/null | sort -u || true
}

# All the steps of one system, $1 (SUITE or SUITE/ARCH), whose verdicts go
# to the arrays above. Each step is given the system as SUITE/ARCH.
try_system() {
    local suite arch system name root release stale base tarball deps suite_start line
    suite=${1%%/*}
    arch=$host_arch
    [ "$1" = "$suite" ] || arch=${1#*/}
    system=$suite/$arch name=$suite-$arch
    echo "== $suite/$arch, from $mirror"
    suite_start=$(date +%s)
    rm -f "$logs/$name".*.log
    if [ "$arch" != "$host_arch" ] && ! start_holder "$arch"; then
        failed+=("$suite/$arch")
        stop_holder
        return
    fi
    base=$cache/$name.tar
    stale=$(check_release "$suite")
    if ! make_base "$suite" "$arch" "$stale"; then
        failed+=("$suite/$arch")
        stop_holder
        return
    fi

    # Under an emulator what the steps install takes minutes, so a system
    # with it, installed by scripts/deps itself, is kept for a day.
    tarball=$base deps=
    if [ -n "$holder" ]; then
        deps=$cache/$name.deps.tar
        if [ -n "$(find "$deps" -mmin -1440 2>/dev/null)" ]; then
            echo "  test dependencies from the cache ($deps)"
            tarball=$deps deps=
        fi
    fi

    root=$work/$name
    unpack_system "$tarball" "$root"
    # Debian's releases have a number; unstable has none, and no place in
    # the apt repository.
    release=$(. "$root/etc/os-release" && echo "${VERSION_ID-}")
    # The untouched base, for piuparts.
    cp "$base" "$root/var/tmp/base.tar"
    [ -z "$previous" ] || cp "$work/previous.tar" "$root/var/tmp/previous.tar"

    # The Quick start; the command sends its datagram and signals by name,
    # so it runs without this machine's network (its PID namespace is new).
    # scripts/test says what it skipped, and why.
    if [ -n "$deps" ]; then
        local rig_depends=
        ! board "$system" || rig_depends=" && scripts/deps board"
        if ! step "$system" deps "scripts/deps package, the stop test's Depends${rig_depends:+, the sound rig packages}" \
            "scripts/deps package && apt-get install -y --no-install-recommends $stop_depends$rig_depends"; then
            failed+=("$suite/$arch")
            end_system "$root"
            return
        fi
        tar -C "$root" --exclude=./var/tmp/base.tar --exclude=./var/tmp/previous.tar -cf "$work/$name.deps.tar" .
        mv "$work/$name.deps.tar" "$deps"
    fi
    cp "$work/tree.tar" "$root/var/tmp/tree.tar"
    if user_step "$system" &&
        step "$system" build "scripts/build" &&
        step "$system" run "unshare --net build/stopDORV" &&
        board_programs_step "$system" &&
        step "$system" build-dep "apt-get build-dep ./" "apt-get build-dep -y --no-install-recommends ./" &&
        take_turn &&
        step "$system" package "scripts/package${release:+ --for-release}, with the tests" \
            "scripts/package${release:+ --for-release}" &&
        previous_step "$system" "$release" &&
        native_step "$system" cross "a cross build for arm64 (-Pcross, tests not off)" \
            "dpkg --add-architecture arm64 && apt-get update -qq &&
            apt-get install -y -qq --no-install-recommends crossbuild-essential-arm64 >/dev/null &&
            apt-get build-dep -y -qq --no-install-recommends -a arm64 -Pcross ./ >/dev/null &&
            mkdir /tmp/cross && dpkg-source -x build/stopdorv_*.dsc /tmp/cross/stopdorv &&
            (cd /tmp/cross/stopdorv && dpkg-buildpackage -a arm64 -Pcross -us -uc -B) &&
            dpkg-deb -x /tmp/cross/stopdorv_*_arm64.deb /tmp/cross/deb &&
            readelf -h /tmp/cross/deb/usr/bin/stopDORV | grep 'Machine:.*AArch64'" \
            "a cross build is made from amd64" &&
        test_step "$system" &&
        lint_step "$system" &&
        install_step "$system" &&
        board_rig_step "$system" &&
        autopkgtest_step "$system" &&
        passed_tests "$logs/$name.autopkgtest.log" &&
        # The testbed maps the ids of root's /etc/subuid block: one that
        # holds the suite's other users (2000005283 on).
        native_step "$system" autopkgtest-unshare "autopkgtest of the installed package (unshare)" \
            "apt-get install -y -qq --no-install-recommends autopkgtest uidmap >/dev/null &&
            echo root:100000:2147483647 | tee /etc/subuid >/etc/subgid &&
            autopkgtest -U build/stopdorv_*.deb build/stopdorv_*.dsc -- \
                unshare --release $suite --arch $arch --tarball /var/tmp/base.tar" \
            "the unshare backend's namespaces do not depend on the architecture" &&
        passed_tests "$logs/$name.autopkgtest-unshare.log" &&
        desktop_step "$system" &&
        piuparts_step "$system" "$stale" &&
        native_step "$system" apt-lock "scripts/deps waits for another program's apt" tests/package/apt-lock.sh \
            "apt's locks do not depend on the architecture"
    then
        printf '  %s passed in %d s\n' "$suite/$arch" $(($(date +%s) - suite_start))
        if [ -n "$release" ]; then
            gather "$root" && built+=("$suite/$arch")
        else
            skipped+=("$suite/$arch the apt repository: $suite is no release, and the repository holds releases only")
        fi
    else
        failed+=("$suite/$arch")
    fi
    while read -r line; do
        skipped+=("$line")
    done < <(skipped_tests "$suite/$arch" "$name")
    end_system "$root"
}

# try_system, or the function $4, for the system $1 in a subshell, so that
# it can run beside others, at the idle scheduling class where $2 says
# "idle"; its verdicts come back as bash lines in the file $3. Ended by a
# signal, it stops its step and its emulator first.
system_apart() {
    (
        for signal in INT:130 TERM:143 HUP:129; do
            # shellcheck disable=SC2064
            trap "stop_step; stop_holder; exit ${signal#*:}" "${signal%:*}"
        done
        failed=() skipped=() built=() rig=() steps=()
        if [ "$2" = idle ]; then
            chrt --idle -p 0 $BASHPID
            ionice -c 3 -p $BASHPID
        fi
        "${4:-try_system}" "$1"
        for array in failed skipped built rig steps; do
            eval 'for line in "${'$array'[@]}"; do printf "%s+=(%q)\n" '$array' "$line"; done'
        done >"$3"
    )
}

# The verdicts of system number $1, named $2, from system_apart's file
# $work/$1.result; a system that left none failed.
take_result() {
    if [ -f "$work/$1.result" ]; then
        . "$work/$1.result"
    else
        failed+=("$2")
    fi
}


# Waits for each system that runs apart ($apart, "number:pid:name"), in the
# order they started, prints its output $work/$1NUMBER.out and takes its
# verdicts.
take_apart() {
    local one n
    for one in "${apart[@]}"; do
        n=${one%%:*} one=${one#*:}
        wait "${one%%:*}" || true
        cat "$work/$1$n.out"
        take_result "$1$n" "${one#*:}"
    done
    apart=()
}

# Under an emulator, once what comes before the package build is done: waits
# for the native systems to finish and for one of the $at_once turns, then
# takes the normal scheduling class and that turn's share of the CPUs
# ($cpus). The turn is a lock, held until this system's subshell ends.
take_turn() {
    [ -n "$holder" ] || return 0
    local k waited
    waited=$(date +%s)
    while [ ! -e "$work/natives.done" ]; do sleep 1; done
    while :; do
        for ((k = 0; k < at_once; k++)); do
            exec {turn}>"$work/turn.$k"
            if flock -n "$turn"; then
                chrt --other -p 0 $BASHPID
                ionice -c 2 -n 4 -p $BASHPID
                taskset -pc "${cpus[k]}" $BASHPID >/dev/null
                echo "  waited $(($(date +%s) - waited)) s for the native systems and a turn; then on CPUs ${cpus[k]}"
                return 0
            fi
            exec {turn}>&-
        done
        sleep 1
    done
}
