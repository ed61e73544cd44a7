#!/bin/sh
# The stop button pressed as a desktop presses it: an X server (Xvfb), a
# session bus, a real notification server (dunst) and `gio launch` of the
# installed menu entry, run by an operator while a DORV of another user
# keeps running and the operator's own DORV and aplaymidi are stopped. The
# Notify call is read off the bus (dbus-monitor), and a screenshot of the
# notification is kept in SHOT.
#
# usage (as root): desktop-check.sh SHOT [ENTRY]
#   ENTRY defaults to /usr/share/applications/stopdorv.desktop
# Needs Xvfb, dbus-daemon, dbus-bin, dunst, libnotify-bin, libglib2.0-bin
# (gio), imagemagick (import) and a font. killall signals by name and the
# X server's abstract socket is per network namespace, so it all runs in
# PID, network and mount namespaces of its own.
set -eu
export LC_ALL=C
. "$(dirname "$0")/../checks.sh"


# The operator's session, run by this script itself: an X server on display
# :7, then a session bus, on which dunst shows what the entry's launch sends.
case ${1:-} in
session)
    Xvfb :7 -screen 0 480x240x24 -nolisten tcp >/tmp/home/xvfb.log 2>&1 &
    within 100 test -S /tmp/.X11-unix/X7 || exit 11
    exec dbus-run-session -- sh "$0" bus "$2"
    ;;
bus)
    dbus-monitor --session "type=method_call,interface=org.freedesktop.Notifications,member=Notify" \
        >/tmp/home/notify.log 2>&1 &
    dunst >/tmp/home/dunst.log 2>&1 &
    within 100 sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications |
        grep -q "boolean true"' || exit 12
    gio launch "$2"
    within 200 grep -q "Operation not permitted" /tmp/home/notify.log || exit 13
    # dunst draws the notification within a frame or two.
    sleep 1
    exec import -window root /tmp/home/shot.png
    ;;
esac

if [ "${STOPDORV_DESKTOP_INSIDE:-}" != 1 ]; then
    STOPDORV_DESKTOP_INSIDE=1 exec unshare --pid --net --mount --fork --propagation private \
        "$0" "$@"
fi
mount -t proc proc /proc
mount -t tmpfs -o mode=1777 tmpfs /tmp

shot=$1 entry=${2:-/usr/share/applications/stopdorv.desktop}
operator=2000005283 service=2000005284
as() { user=$1; shift; setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }

# Stand-ins: sleep, started through a link named DORV.
mkdir /tmp/stand && ln -s "$(command -v sleep)" /tmp/stand/DORV
as $service /tmp/stand/DORV 600 &
theirs=$!
ln -s "$(command -v sleep)" /tmp/stand/aplaymidi
as $operator /tmp/stand/DORV 600 &
own=$!
as $operator /tmp/stand/aplaymidi 600 &
own_player=$!

# The session bus wants its users named: in this mount namespace only.
mkdir -m 0700 /tmp/home && chown $operator:$operator /tmp/home
name_users $operator $service /tmp/home
as $operator env -i HOME=/tmp/home PATH=/usr/bin:/bin DISPLAY=:7 LC_ALL=C.UTF-8 \
    sh "$0" session "$entry" ||
    fail "the desktop session ended with $? (11: no X server, 12: no notification server," \
        "13: no Notify call)"

cat /tmp/home/notify.log
for text in 'string "stopDORV"' 'string "stopdorv"' 'string "DORV could not be stopped"' \
    'Operation not permitted'; do
    grep -qF "$text" /tmp/home/notify.log || fail "the Notify call lacks $text"
done
# The hints: critical urgency, and the menu entry it comes from.
grep -A1 -F 'string "urgency"' /tmp/home/notify.log | grep -q 'byte 2$' ||
    fail "the Notify call is not critical"
grep -A1 -F 'string "desktop-entry"' /tmp/home/notify.log | grep -q 'string "stopdorv"$' ||
    fail "the Notify call names no desktop entry"
[ "$(grep -c 'member=Notify' /tmp/home/notify.log)" -eq 1 ] || fail "not one Notify call"
kill -0 $theirs 2>/dev/null || fail "the service user's DORV was stopped"
kill -KILL $theirs
for pid in $own $own_player; do
    status=0
    wait $pid || status=$?
    [ $status -eq 143 ] || fail "the operator's process $pid did not end by SIGTERM ($status)"
done
cp /tmp/home/shot.png "$shot"
echo "desktop: one Notify call, critical, from the menu entry; the operator's DORV and aplaymidi stopped," \
    "the other user's left running; screenshot in $shot"
