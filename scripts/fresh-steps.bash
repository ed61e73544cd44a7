# The steps of scripts/fresh-test that some systems leave out, or run in a
# form of their own; sourced by it, in whose variables ($holder, $suite,
# $arch, $root, $logs, $name, $mirror, the skipped array) and functions
# (step) they work.

# piuparts installs, removes and purges the package in a copy of the base
# system; under an emulator that copy cannot be made, since a user
# namespace may not make device nodes.
piuparts_step() {
    if [ -n "$holder" ]; then
        skipped+=("$suite/$arch piuparts: left out under an emulator: its user namespace may not make the base system's device nodes")
        return 0
    fi
    step piuparts "piuparts on the base system" \
        "apt-get install -y --no-install-recommends piuparts &&
        mkdir /tmp/base && tar -x -C /tmp/base -f /var/tmp/base.tar &&
        piuparts --existing-chroot=/tmp/base --distribution=$suite --mirror=$mirror \
            ${stale:+--no-check-valid-until} build/stopdorv_*.deb"
}

# scripts/test, natively. Under an emulator what it adds over the package
# build's own tests does not depend on the architecture, and amd64 runs it.
test_step() {
    if [ -n "$holder" ]; then
        skipped+=("$suite/$arch scripts/test: left out under an emulator: the package build ran the behaviour tests with this architecture's compiler and libraries; the dev build's own checks (static, docs, package reproducibility, locales, bench) do not depend on the architecture")
        skipped+=("$suite/$arch scripts/test sanitize: left out under an emulator: the sanitizers are an amd64 check, run natively there (LeakSanitizer cannot run under qemu)")
        skipped+=("$suite/$arch scripts/test clang: left out under an emulator: the clang build checks the code with another compiler, which amd64 does natively")
        skipped+=("$suite/$arch the sound rig: left out under an emulator: it boots an amd64 kernel with the system's own programs, and qemu-user cannot run qemu-system")
        return 0
    fi
    step test "scripts/test" && rig_rows
}

# A step that proves nothing of the architecture, $1 to $3 as for step(),
# natively only, with $4 as the reason where it is left out.
native_step() {
    if [ -n "$holder" ]; then
        skipped+=("$suite/$arch $2: left out under an emulator: $4")
        return 0
    fi
    step "$1" "$2" "$3"
}

# autopkgtest, null; under an emulator only the command's own test, since
# building the suite again under qemu takes minutes.
autopkgtest_step() {
    local only=
    if [ -n "$holder" ]; then
        only=--test-name=stop
        skipped+=("$suite/$arch autopkgtest suite: left out under an emulator: the package build ran the same suite, built by this architecture's compiler")
    fi
    step autopkgtest "autopkgtest of the installed package (null${only:+, stop})" \
        "apt-get install -y --no-install-recommends autopkgtest &&
        autopkgtest $only build/stopdorv_*.deb build/stopdorv_*.dsc -- null"
}

# The stop button pressed from the desktop, natively. Where the release's
# desktop is labwc (Raspberry Pi OS 13's), the two keys of the installed
# example in a headless labwc session; on Debian 12, whose Raspberry Pi OS
# desktop was not labwc, the menu entry in an X session. The screenshot is
# kept beside the logs.
desktop_step() {
    if [ -n "$holder" ]; then
        skipped+=("$suite/$arch the stop button on a desktop: left out under an emulator: the button's path does not depend on the architecture")
        return 0
    fi
    if [ "$suite" = bookworm ]; then
        step desktop "the stop button from the menu: Xvfb, dbus, dunst" \
            "apt-get install -y --no-install-recommends mount xvfb dbus-daemon dbus-bin dunst \
                libnotify-bin libglib2.0-bin fonts-dejavu-core imagemagick &&
            tests/desktop-check.sh build/notification.png" || return 1
    else
        step desktop "the button's keys in labwc (wtype, dunst, grim)" \
            "apt-get install -y --no-install-recommends mount labwc wtype grim dunst dbus-daemon \
                dbus-bin libnotify-bin hicolor-icon-theme librsvg2-common fonts-dejavu-core &&
            tests/labwc-check.sh build/notification.png" || return 1
        sed -n 's/^  labwc: /    labwc: /p' "$logs/$name.desktop.log"
    fi
    cp "$root/src/build/notification.png" "$logs/$name.notification.png"
}
