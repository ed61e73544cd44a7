# The steps of scripts/fresh-test that some systems leave out, or run in a
# form of their own; sourced by it. Each works on the system SUITE/ARCH
# that it is given as $1 (under an emulator while $holder is set) through
# step, and tells what it left out in the skipped array.

# piuparts installs, removes and purges the package in a copy of the base
# system; under an emulator that copy cannot be made, since a user
# namespace may not make device nodes. $2 is set where apt's date check is
# off (check_release).
piuparts_step() {
    if [ -n "$holder" ]; then
        skipped+=("$1 piuparts: left out under an emulator: its user namespace may not make the base system's device nodes")
        return 0
    fi
    step "$1" piuparts "piuparts on the base system" \
        "apt-get install -y --no-install-recommends piuparts &&
        mkdir /tmp/base && tar -x -C /tmp/base -f /var/tmp/base.tar &&
        piuparts --existing-chroot=/tmp/base --distribution=${1%%/*} --mirror=$mirror \
            ${2:+--no-check-valid-until} build/stopdorv_*.deb"
}

# scripts/test, natively. Under an emulator what it adds over the package
# build's own tests does not depend on the architecture, and amd64 runs it.
test_step() {
    if [ -n "$holder" ]; then
        skipped+=("$1 scripts/test: left out under an emulator: the package build ran the behaviour tests with this architecture's compiler and libraries; the dev build's own checks (static, docs, package reproducibility, locales, bench) do not depend on the architecture")
        skipped+=("$1 scripts/test sanitize: left out under an emulator: the sanitizers are an amd64 check, run natively there (LeakSanitizer cannot run under qemu)")
        skipped+=("$1 scripts/test clang: left out under an emulator: the clang build checks the code with another compiler, which amd64 does natively")
        if board "$1"; then
            skipped+=("$1 scripts/test's sound rig: left out under an emulator: it boots an amd64 kernel with this system's programs; the board's rig step boots arm64's with them")
        else
            skipped+=("$1 the sound rig: left out under an emulator: it boots an amd64 kernel with the system's own programs, and qemu-user cannot run qemu-system")
        fi
        return 0
    fi
    # Where the user's Quick start ran first, the rig's kernel and server
    # are taken from its cache: fetching and unpacking them again would
    # prove nothing more, and takes minutes on 2 CPUs.
    local cache=/home/newcomer/.cache/stopdorv-rig
    [ -d "$work/${1/\//-}$cache" ] || cache=
    step "$1" test "scripts/test${cache:+, the rig's cache the user's}" "${cache:+STOPDORV_RIG_CACHE=$cache }scripts/test" ||
        return 1
    mapfile -t -O ${#rig[@]} rig < <(rig_rows "$work/${1/\//-}" "$1" "$logs/${1/\//-}")
}

# A step that proves nothing of the architecture, $1 to $4 as for step(),
# natively only, with $5 as the reason where it is left out.
native_step() {
    if [ -n "$holder" ]; then
        skipped+=("$1 $3: left out under an emulator: $5")
        return 0
    fi
    step "$1" "$2" "$3" "$4"
}

# What the as-installed test stop depends on, as debian/tests/control names
# it (but the package itself, "@"), which the system of another
# architecture has installed with the build's.
stop_depends=$(sed -n '/^Tests: stop$/,/^$/s/^Depends: //p' "$top/debian/tests/control" | tr -d ',' |
    sed 's/^@ *//')

# autopkgtest, null. Under an emulator, its harness (python, and the
# package's build again) proves nothing of the architecture and takes
# minutes: the test stop runs there as the harness runs it, as root in the
# source tree, against the installed package; the suite is left out, since
# the package build ran it, built by this architecture's compiler.
autopkgtest_step() {
    if [ -n "$holder" ]; then
        skipped+=("$1 autopkgtest suite: left out under an emulator: the package build ran the same suite, built by this architecture's compiler")
        skipped+=("$1 autopkgtest's harness: left out under an emulator: its test stop ran without it, and the native systems run the harness")
        step "$1" autopkgtest "the as-installed test stop, without the harness" debian/tests/stop
        return
    fi
    step "$1" autopkgtest "autopkgtest of the installed package (null)" \
        "apt-get install -y --no-install-recommends autopkgtest &&
        autopkgtest build/stopdorv_*.deb build/stopdorv_*.dsc -- null"
}

# lintian and blhc only read files, whatever the architecture they run on:
# under an emulator the package build's files are kept for native_lint.
lint_step() {
    if [ -n "$holder" ]; then
        # shellcheck disable=SC2016
        hosted sh -euc 'mkdir -p "$2" && cp "$1"/build/stopdorv_* "$1"/build/stopdorv-dbgsym_* "$2"/' \
            keep "$work/${1/\//-}$tree" "$work/lint/$1" || return 1
        skipped+=("$1 lintian and blhc: natively, on the files of its package build (the lint step after the systems)")
        return 0
    fi
    step "$1" lintian "lintian -I --pedantic, blhc --bindnow" \
        "apt-get install -y --no-install-recommends lintian blhc &&
        tests/package/lintian.sh build/*.changes &&
        { blhc --bindnow build/*.build >/tmp/blhc 2>&1 || true; cat /tmp/blhc; [ ! -s /tmp/blhc ]; }"
}

# The package installed with apt, and the installed command run; natively
# also its man page found, which no architecture changes.
install_step() {
    if [ -n "$holder" ]; then
        skipped+=("$1 man -w stopDORV: left out under an emulator: where the man page lies does not depend on the architecture")
        step "$1" install "apt install, the installed command" \
            "apt install -y --no-install-recommends ./build/stopdorv_*.deb && unshare --net /usr/bin/stopDORV"
        return
    fi
    step "$1" install "apt install, the installed command, man -w" \
        "apt install -y --no-install-recommends man-db ./build/stopdorv_*.deb &&
        unshare --net /usr/bin/stopDORV && man -w stopDORV"
}

# The stop button pressed from the desktop, natively. Where the release's
# desktop is labwc (Raspberry Pi OS 13's), the two keys of the installed
# example in a headless labwc session; on Debian 12, whose Raspberry Pi OS
# desktop was not labwc, the menu entry in an X session. The screenshot is
# kept beside the logs. labwc starts Xwayland as a desktop's has it (Debian
# unstable's labwc logs an error without it).
desktop_step() {
    if [ -n "$holder" ]; then
        skipped+=("$1 the stop button on a desktop: left out under an emulator: the button's path does not depend on the architecture")
        return 0
    fi
    local name=${1/\//-}
    if [ "${1%%/*}" = bookworm ]; then
        step "$1" desktop "the stop button from the menu: Xvfb, dbus, dunst" \
            "apt-get install -y --no-install-recommends mount xvfb dbus-daemon dbus-bin dunst \
                libnotify-bin libglib2.0-bin fonts-dejavu-core imagemagick &&
            tests/desktop/desktop-check.sh build/notification.png" || return 1
    else
        step "$1" desktop "the button's keys in labwc (wtype, dunst, grim)" \
            "apt-get install -y --no-install-recommends mount labwc xwayland wtype grim dunst dbus-daemon \
                dbus-bin libnotify-bin hicolor-icon-theme librsvg2-common fonts-dejavu-core &&
            tests/desktop/labwc-check.sh build/notification.png" || return 1
        sed -n 's/^  labwc: /    labwc: /p' "$logs/$name.desktop.log"
    fi
    cp "$work/$name$tree/build/notification.png" "$logs/$name.notification.png"
}

# The Quick start as an ordinary user with sudo, as on a Pi: "newcomer",
# made by useradd (which gives it subordinate ids), in group sudo and let
# use it without a password, as Raspberry Pi OS's first user is. The
# release tarball is unpacked in its home under umask 002, and both
# commands run in a login shell: with a user's PATH, and without
# STOPDORV_NO_SKIP, so what it skips is allowed and named. It runs before
# root's Quick start, so that its scripts/deps installs through sudo; the
# command alone runs without the network, as root's does.
# STOPDORV_FRESH_USER names the systems that run it (default: Debian 13,
# the boards' release, natively).
user_tree=/home/newcomer/stopdorv
user_step() {
    local systems=${STOPDORV_FRESH_USER:-trixie/$host_arch} as="runuser -l newcomer -c"
    case " $systems " in
    *" $1 "*) ;;
    *)
        skipped+=("$1 the Quick start as an ordinary user: only on $systems (STOPDORV_FRESH_USER)")
        return 0
        ;;
    esac
    step "$1" user "the Quick start as a user with sudo, umask 002" \
        "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo >/dev/null &&
        useradd --create-home --shell /bin/bash --groups sudo newcomer &&
        echo 'newcomer ALL=(ALL:ALL) NOPASSWD: ALL' >/etc/sudoers.d/010_newcomer-nopasswd &&
        grep -H '^newcomer:' /etc/subuid /etc/subgid &&
        install -o newcomer -g newcomer -m 0644 /var/tmp/tree.tar /home/newcomer/stopdorv.tar &&
        $as 'umask 002 && mkdir stopdorv && tar -x -C stopdorv -f stopdorv.tar && cd stopdorv && scripts/build' &&
        unshare --net $as 'cd stopdorv && build/stopDORV' &&
        $as 'umask 002 && cd stopdorv && scripts/test'" || return 1
    mapfile -t -O ${#rig[@]} rig < <(tree=$user_tree rig_rows "$work/${1/\//-}" "$1 as a user" "$logs/${1/\//-}.user")
}
