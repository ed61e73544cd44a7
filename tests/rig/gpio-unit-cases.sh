#!/bin/sh
# The GPIO unit's cases, run as root by rig.service in the rig's virtual
# machine booted with systemd (tests/rig/gpio-unit.sh), with the package
# laid over the root but for its udev rule, and the rig's directory at
# /mnt/rig. It installs the rule between the package's preinst and
# postinst, as dpkg would; as the README says, the operator "show" (uid
# 5000), logged in, joins group gpio, lingers, and enables
# stopdorv-gpio-button@GPIO17.service. A press is the gpio-sim
# line's pull set to pull-down for 0.1 s. Each case prints "ok NAME" or
# "FAILED NAME: why" to /mnt/rig/results.
rig=/mnt/rig part="gpio unit"
. "${0%/*}/verdicts.sh"
. "$(dirname "$0")/gpio-chip.sh"
finish() {
    journalctl -b --no-pager -o short-monotonic -t stopDORV | sed 's/^/rig: journal: /' >>"$rig/figures"
    touch "$rig/done"
    exit 0
}
unit=stopdorv-gpio-button@GPIO17.service
operator=show
as_operator() { setpriv --reuid=5000 --regid=5000 --init-groups env XDG_RUNTIME_DIR=/run/user/5000 "$@"; }
user_systemctl() { as_operator systemctl --user "$@"; }
# A user unit's log, as root: journalctl --user-unit would look for root's.
unit_log() { journalctl --no-pager -q -o cat _SYSTEMD_USER_UNIT="$1" 2>/dev/null; }
unit_said() { unit_log "$1" | grep -q "$2"; }
figure "systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'), $(gpiomon --version | sed -n 1p)"

useradd --create-home --uid 5000 --user-group --shell /bin/sh $operator
useradd --uid 5001 --user-group --shell /bin/sh other
# This machine's root is the host's, under a layer of its own: the host may
# have a group gpio (Raspberry Pi OS has one, and a system group outlives a
# purge) or the package itself. Both go, in the layer alone, so that the
# cases start where a machine without the package does.
rm -f /usr/lib/udev/rules.d/60-stopdorv-gpio.rules /usr/lib/sysusers.d/stopdorv.conf
! getent group gpio >/dev/null || groupdel --force gpio ||
    failed install-order "the host's group gpio could not be taken away in the layer"

# The chip, there before the package, as a board's is.
if ! said=$(load_gpio_sim /mnt/rig/ko 2>&1); then
    failed gpio-sim "the modules did not load: $said"
    finish
fi
mount -t configfs none /sys/kernel/config 2>/dev/null
gpio_chip
device=/dev/$(cat "$chip/bank0/chip_name")
udevadm settle

# install-order: the package installed as dpkg does it, its preinst, its
# files, then its postinst, with udev reading its rules in between (it
# looks again only at a changed file, and not more often than every 3 s):
# the chip is root:gpio.
getent group gpio >/dev/null && failed install-order "the group gpio is there before the package"
sh "$TOOLS/preinst" install
sleep 4
cp "$TOOLS/60-stopdorv-gpio.rules" /usr/lib/udev/rules.d/
cp "$TOOLS/stopdorv.conf" /usr/lib/sysusers.d/
sleep 4
udevadm trigger --subsystem-match=mem --action=change
udevadm settle
sh "$TOOLS/postinst" configure
udevadm settle
modes=$(stat -c '%U:%G %a' "$device")
if [ "$modes" = "root:gpio 660" ]; then
    passed install-order
else
    failed install-order "$device is $modes, group gpio: $(getent group gpio), udev said: $(journalctl -b --no-pager -q -o cat | grep -e stopdorv -e gpio | tail -n 4 | tr '\n' ' ')"
fi

# logged-in: the operator logged in (through PAM, which starts the user
# manager) while root runs the README's step 3, then logged out and in
# again for step 4.
login() { setsid runuser -l $operator -c "$1" </dev/null >>"$rig/login" 2>&1; }
rm -f /tmp/login.pid
login 'echo $$ >/tmp/login.pid && exec sleep 3600' &
session=$!
within 600 systemctl -q is-active user@5000.service ||
    failed logged-in "no user manager for the login in 60 s: $(tail -n 3 "$rig/login")"
adduser --quiet $operator gpio
said=$(loginctl enable-linger $operator 2>&1) || failed linger "loginctl enable-linger: $said"
said=$(systemctl restart "user@$(id -u $operator).service" 2>&1) || failed logged-in "the user manager's restart: $said"
kill "$(cat /tmp/login.pid)"
wait $session 2>/dev/null
if ! within 600 test -S /run/user/5000/systemd/private; then
    failed linger "no user manager for $operator in 60 s: $(systemctl status --no-pager user@5000.service 2>&1 | tail -n 8 | tr '\n' ' ')"
    finish
fi
login "systemctl --user enable --now $unit" || failed enable "$(tail -n 3 "$rig/login")"
# Whether the watcher holds GPIO17: its consumer is gpiomon (libgpiod 1) or
# stopdorv (2).
holds_line() { gpioinfo 2>/dev/null | grep '"GPIO17"' | grep -q -e '"gpiomon"' -e 'consumer="stopdorv"'; }
if within 300 holds_line; then
    passed unit-holds-the-line
    figure "$(gpioinfo | grep '"GPIO17"' | tr -s '\t ' ' ')"
else
    failed unit-holds-the-line "not in 30 s: $(unit_log $unit | tail -n 3)"
fi
# Its FIFO to gpiomon in the unit's runtime directory, not in /tmp.
fifo=$(ls -d /run/user/5000/stopdorv-gpio-button-GPIO17/gpio-button.*/events 2>/dev/null)
if [ -p "$fifo" ]; then
    passed fifo-in-runtime-directory
else
    failed fifo-in-runtime-directory "none there: $(ls -la /run/user/5000/ /tmp 2>&1 | tr '\n' ' ')"
fi

# Presses: the operator's stand-ins end by SIGTERM, the other user's plays
# on, and each press is one line in the system log.
mkdir -p /run/stand
ln -sf "$(command -v sleep)" /run/stand/DORV
ln -sf "$(command -v sleep)" /run/stand/aplaymidi
setpriv --reuid=5001 --regid=5001 --init-groups /run/stand/DORV 600 &
theirs=$!
ended() { [ ! -e "/proc/$1" ] || [ "$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null)" = Z ]; }
presses() { journalctl --no-pager -q -t stopDORV 2>/dev/null | grep -c 'could not be stopped, status 1' || true; }
presses_are() { [ "$(presses)" -ge "$1" ]; }
# Whether the process $1 runs as $2 yet, past setpriv's exec.
named() { [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]; }
within 100 named $theirs DORV
for n in 1 2; do
    # Not through as_operator: a function run with & is a subshell, and $!
    # would be that shell, not the stand-in.
    setpriv --reuid=5000 --regid=5000 --init-groups /run/stand/DORV 600 &
    dorv=$!
    setpriv --reuid=5000 --regid=5000 --init-groups /run/stand/aplaymidi 600 &
    player=$!
    within 100 named $dorv DORV && within 100 named $player aplaymidi
    start=$(date +%s%3N)
    echo pull-down >"$pull"
    sleep 0.1
    echo pull-up >"$pull"
    if within 100 ended $dorv && within 100 ended $player; then
        took=$(($(date +%s%3N) - start))
        wait $dorv
        a=$?
        wait $player
        b=$?
        if [ $a = 143 ] && [ $b = 143 ] && ! ended $theirs && within 50 presses_are $n && [ "$(presses)" = $n ]; then
            # The first, after the setup of a logged-in operator.
            [ $n != 1 ] || passed logged-in
            passed "press-$n"
            figure "press $n: the operator's DORV and aplaymidi ended $took ms after the line fell"
        else
            [ $n != 1 ] || failed logged-in "the first press did not stop the show"
            failed "press-$n" "statuses $a $b, the other user's DORV $(ended $theirs && echo ended || echo running), $(presses) log lines"
        fi
    else
        [ $n != 1 ] || failed logged-in "the first press did not stop the show"
        failed "press-$n" "the operator's stand-ins still run 10 s after the press: $(unit_log $unit | tail -n 3)"
    fi
done
figure "the log: $(journalctl --no-pager -q -o cat -t stopDORV | sed -n '$p')"

# unit-stop: stopped, the unit is inactive, not failed.
user_systemctl stop $unit
state=$(user_systemctl show -p ActiveState -p Result $unit | sort | tr '\n' ' ')
if [ "$state" = "ActiveState=inactive Result=success " ]; then
    passed unit-stop
else
    failed unit-stop "$state: $(unit_log $unit | tail -n 2)"
fi

# The watcher, started without the group: for a user of the group whose
# process began before they joined it, the command that mends it; for one
# outside it, the group to join.
watcher=/usr/libexec/stopdorv/gpio-button
while read -r who uid groups expected; do
    said=$(setpriv --reuid=$uid --regid=$uid $groups $watcher GPIO17 2>&1)
    case $said in
    *"$expected"*) passed "$who" ;;
    *) failed "$who" "$said" ;;
    esac
done <<EOF
started-before-the-group 5000 --clear-groups systemctl restart user@5000
not-in-the-group 5001 --init-groups adduser other gpio
EOF

# A line held by another program: the unit says so, tries again every 5 s,
# and takes the line once it is free.
gpiomon --version | grep -q ' v1\.' && set -- "$(cat "$chip/bank0/chip_name")" 17 ||
    set -- --consumer=other --chip "$(cat "$chip/bank0/chip_name")" 17
gpiomon "$@" >/dev/null 2>&1 &
holder=$!
sleep 1
user_systemctl start $unit
if within 100 unit_said $unit 'GPIO17 is held by another program'; then
    kill $holder
    start=$(date +%s)
    if within 150 holds_line; then
        passed busy-line
        figure "the busy line was taken $(($(date +%s) - start)) s after it was free (RestartSec=5)"
    else
        failed busy-line "not taken once free: $(unit_log $unit | tail -n 3)"
    fi
else
    failed busy-line "no word of the busy line: $(unit_log $unit | tail -n 3)"
    kill $holder
fi

# A line that is missing is named plainly in the unit's log.
user_systemctl start stopdorv-gpio-button@GPIO99.service
if within 100 unit_said stopdorv-gpio-button@GPIO99.service 'no GPIO line is named GPIO99'; then
    passed missing-line
else
    failed missing-line "$(unit_log stopdorv-gpio-button@GPIO99.service | tail -n 3)"
fi
user_systemctl stop stopdorv-gpio-button@GPIO99.service
kill $theirs 2>/dev/null
finish
