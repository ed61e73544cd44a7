#!/bin/sh
# The stop button pressed as an operator presses it at Raspberry Pi OS's
# desktop: labwc, headless, reads the key bindings that the README's steps
# put into the operator's rc.xml from the installed example; wtype presses
# keys through the virtual-keyboard protocol, which labwc's bindings take
# like any keyboard's; dunst shows the notifications on a session bus, on
# which dbus-monitor counts the Notify calls. Each bound key must run the
# installed button once and end the operator's DORV and aplaymidi, while a
# DORV of another user plays on; an unbound key runs nothing; after
# `labwc --reconfigure` a changed binding holds; the desktop's own binding
# still works; labwc logs no error. grim keeps the screen of the first
# press, cut to its notification, in SHOT.
#
# usage (as root): labwc-check.sh SHOT [EXAMPLE]
#   EXAMPLE defaults to /usr/share/doc/stopdorv/examples/labwc-rc.xml
# Needs labwc, xwayland, wtype, grim, dunst, dbus-daemon, dbus-bin, libnotify-bin,
# hicolor-icon-theme, librsvg2-common and a font. killall signals by name,
# so it all runs in PID, network and mount namespaces of its own.
set -eu
export LC_ALL=C
. "$(dirname "$0")/../checks.sh"


home=/tmp/home
notifies() { grep -c 'member=Notify' $home/notify.log || true; }
# Whether the process $1 runs under the name $2 yet.
named() { [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]; }
more_notifies_than() { [ "$(notifies)" -gt "$1" ]; }

# The operator's part, run by labwc itself, as its startup command: it
# writes each step's result to $home/steps, and ends labwc.
if [ "${1:-}" = keys ]; then
    trap 'labwc --exit 2>/dev/null' EXIT
    step() { echo "$*" >>$home/steps; }
    # What goes wrong, checks.sh's fail among it, is told in the steps.
    exec 2>>$home/steps
    dbus-monitor --session "type=method_call,interface=org.freedesktop.Notifications,member=Notify" \
        >$home/notify.log 2>&1 &
    dunst >$home/dunst.log 2>&1 &
    within 100 sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications |
        grep -q "boolean true"' || fail "dunst took no name on the session bus"
    within 50 grep -q 'member=NameAcquired\|^signal' $home/notify.log || sleep 1

    # Presses the key (wtype's arguments $2...) named $1, with the operator's
    # DORV and aplaymidi running: one Notify call, and both end by SIGTERM.
    press() {
        what=$1
        shift
        /tmp/stand/DORV 600 &
        dorv=$!
        /tmp/stand/aplaymidi 600 &
        player=$!
        within 50 named $dorv DORV && within 50 named $player aplaymidi
        before=$(notifies)
        start=$(date +%s%3N)
        wtype "$@"
        within 100 more_notifies_than "$before" || fail "$what ran no button (no Notify call in 10 s)"
        took=$(($(date +%s%3N) - start))
        for pid in $dorv $player; do
            status=0
            wait $pid || status=$?
            [ $status -eq 143 ] || fail "$what: the operator's process ended with $status, not by SIGTERM"
        done
        sleep 0.5
        [ "$(notifies)" -eq $((before + 1)) ] || fail "$what: $(($(notifies) - before)) Notify calls, not one"
        step "$what: one Notify call ${took} ms after the press; the operator's DORV and aplaymidi ended by SIGTERM"
    }
    # Presses a key that runs nothing.
    idle() {
        what=$1
        shift
        /tmp/stand/DORV 600 &
        dorv=$!
        within 50 named $dorv DORV
        before=$(notifies)
        wtype "$@"
        sleep 1
        kill -0 $dorv || fail "$what stopped the operator's DORV"
        [ "$(notifies)" -eq "$before" ] || fail "$what made a Notify call"
        kill $dorv
        wait $dorv || true
        step "$what: nothing ran"
    }

    press "XF86AudioStop" -k XF86AudioStop
    # dunst draws it within a frame or two; it stays, being critical.
    sleep 1
    # dunst puts it at the top right, 10 px in and 50 down, 300 px wide.
    grim -g "950,40 330x170" $home/screen.png || fail "grim could not take the screen"
    press "Super+Shift+S" -M logo -M shift s -m shift -m logo
    idle "Super+Shift+D, bound to nothing" -M logo -M shift d -m shift -m logo
    [ ! -e $home/system-key ] || fail "the desktop's own binding ran unpressed"
    wtype -M ctrl -M alt t -m alt -m ctrl
    within 50 test -e $home/system-key || fail "the desktop's own binding (Ctrl+Alt+T) ran nothing"
    step "Ctrl+Alt+T, the desktop's own binding, still runs its command"

    # A changed binding, taken by labwc --reconfigure.
    sed -i 's/key="W-S-s"/key="W-S-x"/' $home/.config/labwc/rc.xml
    labwc --reconfigure
    sleep 1
    press "Super+Shift+X, after labwc --reconfigure" -M logo -M shift x -m shift -m logo
    idle "Super+Shift+S, unbound by the reconfigure" -M logo -M shift s -m shift -m logo
    step done
    exit 0
fi

if [ "${STOPDORV_LABWC_INSIDE:-}" != 1 ]; then
    STOPDORV_LABWC_INSIDE=1 exec unshare --pid --net --mount --fork --propagation private "$0" "$@"
fi
mount -t proc proc /proc
mount -t tmpfs -o mode=1777 tmpfs /tmp
# labwc's buffers are in shared memory: without a writable /dev/shm it crashes.
mount -t tmpfs -o mode=1777 tmpfs /dev/shm

shot=$1 example=${2:-/usr/share/doc/stopdorv/examples/labwc-rc.xml}
operator=2000005283 service=2000005284
as() { user=$1; shift; setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }

# Stand-ins: sleep, started through links named DORV and aplaymidi.
mkdir /tmp/stand
ln -s "$(command -v sleep)" /tmp/stand/DORV
ln -s "$(command -v sleep)" /tmp/stand/aplaymidi
as $service /tmp/stand/DORV 600 &
theirs=$!
# The session runs a copy of this script, and sources checks.sh beside its
# folder, as here.
mkdir -m 0755 /tmp/desktop
cp "$0" /tmp/desktop/labwc-check.sh
cp "$(dirname "$0")/../checks.sh" /tmp/checks.sh
chmod a+r /tmp/desktop/labwc-check.sh /tmp/checks.sh
cp "$example" /tmp/example.xml

# The session bus wants its users named: in this mount namespace only.
mkdir -m 0700 $home /tmp/runtime && chown $operator:$operator $home /tmp/runtime
name_users $operator $service $home

# The desktop's own rc.xml, with a binding of its own, as Raspberry Pi OS
# ships one; this mount namespace's only.
mkdir -p /tmp/xdg/labwc
cat >/tmp/xdg/labwc/rc.xml <<EOF
<?xml version="1.0"?>
<labwc_config>
  <keyboard>
    <default />
    <keybind key="C-A-t">
      <action name="Execute"><command>touch $home/system-key</command></action>
    </keybind>
  </keyboard>
</labwc_config>
EOF
mkdir -p /etc/xdg
[ -d /etc/xdg/labwc ] || mkdir /etc/xdg/labwc
mount --bind /tmp/xdg/labwc /etc/xdg/labwc

# The README's steps: the operator has no rc.xml, so theirs starts as a copy
# of the desktop's, and the example's keybinds go into its <keyboard>.
as $operator env HOME=$home sh -euc '
    mkdir -p ~/.config/labwc
    cp /etc/xdg/labwc/rc.xml ~/.config/labwc/rc.xml
    sed -n "/<keybind /,/<\/keybind>/p" "$1" >/tmp/home/keybinds
    awk "/<\/keyboard>/ { while ((getline line <\"/tmp/home/keybinds\") > 0) print line } { print }" \
        ~/.config/labwc/rc.xml >/tmp/home/rc.xml
    mv /tmp/home/rc.xml ~/.config/labwc/rc.xml' keys /tmp/example.xml

# The session: a session bus, and labwc on it, with no hardware: its own
# headless output and software rendering.
as $operator env -i HOME=$home PATH=/usr/bin:/bin LC_ALL=C.UTF-8 XDG_RUNTIME_DIR=/tmp/runtime \
    WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    timeout -k 5 120 dbus-run-session -- labwc -s "sh /tmp/desktop/labwc-check.sh keys" >$home/labwc.log 2>&1 ||
    echo "labwc ended with $?" >>$home/steps

sed 's/^/  labwc: /' $home/steps
errors=$(grep -F '[ERROR]' $home/labwc.log || true)
[ -z "$errors" ] || fail "labwc logged errors: $errors"
echo "  labwc: its log (labwc $(labwc --version 2>&1 | sed -n '1s/^labwc //p')) holds no [ERROR] line"
if [ "$(tail -n 1 $home/steps)" != done ]; then
    for log in labwc dunst notify; do
        echo "  the end of the session's $log.log:"
        tail -n 20 $home/$log.log | sed 's/^/    | /'
    done
    fail "the session did not finish its steps"
fi
kill -0 $theirs 2>/dev/null || fail "the service user's DORV was stopped"
kill -KILL $theirs
cp $home/screen.png "$shot"
echo "labwc: every step passed; the screen of the first press in $shot"
