#!/bin/sh
# The GPIO cases, run by the rig's virtual machine as its only program, as
# root (tests/rig/gpio.sh): a gpio-sim chip with a line named GPIO17, as a
# Raspberry Pi's, and the installed watcher (TOOLS/prefix) run by an
# operator (uid 5000, in group gpio) as its user unit would run it. A press
# is the line pulled down for 0.1 s, then up again, as a push button to
# ground with the pull-up does. Each case prints "ok NAME" or "FAILED NAME:
# why" to /tmp/rig/results. The stand-ins are sleep, through links named
# DORV and aplaymidi; another user (uid 5001) runs a DORV of their own. A
# logger ahead on PATH counts the stops, one summary line each.
rig=/tmp/rig part=gpio
. "${0%/*}/verdicts.sh"
export HOME=/tmp
operator=5000 other=5001 gpio=5002
watcher=$TOOLS/prefix/libexec/stopdorv/gpio-button
work=/tmp/work
mkdir -p "$work/bin" "$work/stand"
chmod -R 0755 "$work"

. "$(dirname "$0")/gpio-chip.sh"

# The simulated chip, through configfs, with the operator's group on it as
# the udev rule gives it.
if ! said=$(load_gpio_sim /tmp/rig/ko 2>&1); then
    failed gpio-sim "the modules did not load: $said $(dmesg | tail -n 3)"
    touch "$rig/done"
    exit
fi
mkdir -p /sys/kernel/config
mount -t configfs none /sys/kernel/config
gpio_chip
chgrp $gpio /dev/gpiochip* && chmod 0660 /dev/gpiochip*

# A logger that counts: each stop logs one summary line.
cat >"$work/bin/logger" <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >>/tmp/work/log
EOF
chmod 0755 "$work/bin/logger"
: >"$work/log" && chmod 0666 "$work/log"
stops() { grep -c -e 'DORV stopped' -e 'aplaymidi stopped' -e 'Nothing to stop' -e 'could not be stopped' "$work/log" || true; }
ln -s "$(command -v sleep)" "$work/stand/DORV"
ln -s "$(command -v sleep)" "$work/stand/aplaymidi"
as() { user=$1; shift; setpriv --reuid="$user" --regid="$user" --groups="$gpio" "$@"; }
# The same in the background, with $! the program itself: a function run
# with & is a subshell of its own, which the shell does not replace.
started_as() { user=$1; shift; setpriv --reuid="$user" --regid="$user" --groups="$gpio" "$@" & }

# The watcher, as the operator; $1 the line. Its messages go to $work/watcher.
# Started as a command, not through the function as(), so that $! is the
# watcher itself, which a kill must reach.
start_watcher() {
    setpriv --reuid=$operator --regid=$operator --groups=$gpio env PATH="$work/bin:$PATH" "$watcher" "$1" \
        >"$work/watcher" 2>&1 &
    watching=$!
}
# Whether the watcher holds GPIO17: its consumer is gpiomon (libgpiod 1) or
# stopdorv (2).
holds_line() { gpioinfo 2>/dev/null | grep '"GPIO17"' | grep -q -e '"gpiomon"' -e 'consumer="stopdorv"'; }
press() { echo pull-down >"$pull"; sleep 0.1; echo pull-up >"$pull"; }
# Whether the process $1 runs as $2 yet, past setpriv's exec.
named() { [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ]; }
# The operator's stand-ins, $1 of each, once they run under their names.
own() {
    own=
    for _ in $(seq "$1"); do
        started_as $operator "$work/stand/DORV" 600
        within 100 named $! DORV
        own="$own $!"
        started_as $operator "$work/stand/aplaymidi" 600
        within 100 named $! aplaymidi
        own="$own $!"
    done
}
# Ended: gone, or a zombie that this script has yet to reap.
ended() { [ ! -e "/proc/$1" ] || [ "$(cut -d ' ' -f 3 "/proc/$1/stat" 2>/dev/null)" = Z ]; }
all_ended() { for pid in $own; do ended "$pid" || return 1; done; }
stops_are() { [ "$(stops)" -ge "$1" ]; }

started_as $other "$work/stand/DORV" 600
theirs=$!
within 100 named $theirs DORV
start_watcher GPIO17
if within 200 holds_line; then
    passed watcher-holds-the-line
else
    failed watcher-holds-the-line "GPIO17 not held in 20 s: $(cat "$work/watcher")"
fi

# press: the operator's stand-ins end by SIGTERM, the other user's plays on.
own 1
start=$(date +%s%3N)
press
if within 100 all_ended; then
    figure "a press ended the operator's DORV and aplaymidi $(($(date +%s%3N) - start)) ms after the line fell"
    statuses=
    for pid in $own; do
        wait "$pid"
        statuses="$statuses $?"
    done
    if [ "$statuses" = " 143 143" ] && ! ended $theirs; then
        passed press
    else
        failed press "statuses$statuses; the other user's DORV: $(ended $theirs && echo ended || echo running)"
    fi
else
    failed press "the operator's stand-ins still run 10 s after the press: $(cat "$work/watcher")"
fi
within 50 stops_are 1
sleep 1
[ "$(stops)" = 1 ] || failed press-once "$(stops) stops for one press"

# second press: the same watcher.
own 1
press
if within 100 all_ended && within 30 stops_are 2 && [ "$(stops)" = 2 ]; then
    passed second-press
else
    failed second-press "$(stops) stops in all"
fi
# With the cases named (CASES; the boards' in CI), the presses alone.
if [ "$CASES" != all ]; then
    kill $watching $theirs 2>/dev/null
    touch "$rig/done"
    exit 0
fi

# bounce: a press whose contacts bounce, seven falls within a few
# milliseconds before it stays down, is one press.
sleep 1
before=$(stops)
for _ in 1 2 3 4 5 6; do echo pull-down >"$pull"; echo pull-up >"$pull"; done
echo pull-down >"$pull"
sleep 0.2
echo pull-up >"$pull"
# Under the emulator on a small machine a stop can take seconds to log.
within 300 stops_are $((before + 1))
sleep 3
if [ $(($(stops) - before)) -eq 1 ]; then passed bounce; else failed bounce "$(($(stops) - before)) stops for a bounce"; fi

# held: a press held for 2 s, its contacts bouncing as they close and again
# as they open, is one stop.
sleep 1
before=$(stops)
for _ in 1 2 3 4 5; do echo pull-down >"$pull"; echo pull-up >"$pull"; done
echo pull-down >"$pull"
sleep 2
for _ in 1 2 3 4 5; do echo pull-up >"$pull"; echo pull-down >"$pull"; done
echo pull-up >"$pull"
within 300 stops_are $((before + 1))
sleep 3
if [ $(($(stops) - before)) -eq 1 ]; then passed held-bounce; else failed held-bounce "$(($(stops) - before)) stops for one held press"; fi

# burst: twenty presses in a row are twenty stops, none lost and none
# queued. Each comes 0.3 s after the stop before it has logged: a press
# while a stop runs is not one (on a loaded emulated board a stop takes a
# second or more, and a fixed pace would press into it).
before=$(stops)
for n in $(seq 20); do
    press
    within 300 stops_are $((before + n)) || break
    sleep 0.3
done
sleep 3
if [ $(($(stops) - before)) -eq 20 ]; then passed burst; else failed burst "$(($(stops) - before)) stops for 20 presses"; fi

# stopped: SIGTERM ends the watcher with 143, as its unit's stop does, and
# its gpiomon with it, which frees the line.
kill $watching
status=0
# A watcher that lingers would hold up the cases: 10 s, then it is killed.
within 100 ended $watching || kill -KILL $watching
wait $watching || status=$?
free() { ! holds_line; }
if [ $status = 143 ] && within 50 free; then
    passed stopped
else
    failed stopped "status $status, GPIO17 $(free && echo free || echo 'still held'): $(cat "$work/watcher") $(ps -eo pid,ppid,stat,args 2>/dev/null | grep '[g]piomon' | tr '\n' ';')"
fi

# busy: with the line held by another program, the watcher stops and says
# so; once it is free, a new watcher (the unit's restart) takes it.
case $(gpiomon --version) in
*" v1."*) gpiomon "$(cat "$chip/bank0/chip_name")" 17 >/dev/null 2>&1 & ;;
*) gpiomon --consumer=other --chip "$(cat "$chip/bank0/chip_name")" 17 >/dev/null 2>&1 & ;;
esac
holder=$!
sleep 1
status=0
as $operator env PATH="$work/bin:$PATH" timeout 20 "$watcher" GPIO17 >"$work/watcher" 2>&1 || status=$?
cp "$work/watcher" "$work/busy"
if [ $status -eq 1 ] && grep -q 'GPIO17 is held by another program' "$work/busy" &&
    ! grep -q 'waiting for presses' "$work/busy"; then
    kill $holder
    wait $holder 2>/dev/null
    start_watcher GPIO17
    if within 200 holds_line; then passed busy-line; else failed busy-line "not taken once free: $(cat "$work/watcher")"; fi
else
    failed busy-line "status $status: $(cat "$work/busy")"
    kill $holder
fi
figure "on a busy line the watcher said: $(sed -n '$p' "$work/busy")"

# missing: a line that no chip has is named plainly.
status=0
as $operator env PATH="$work/bin:$PATH" timeout 20 "$watcher" GPIO99 >"$work/missing" 2>&1 || status=$?
if [ $status -eq 1 ] && grep -q 'no GPIO line is named GPIO99' "$work/missing" &&
    ! grep -q 'waiting for presses' "$work/missing"; then
    passed missing-line
else
    failed missing-line "status $status: $(cat "$work/missing")"
fi
figure "for a missing line it said: $(sed -n '$p' "$work/missing")"

# chip-gone: the chip taken away under the watcher is named as the chip,
# not as a missing line.
name=$(cat "$chip/bank0/chip_name")
if within 200 holds_line; then
    echo 0 >"$chip/live"
    if within 100 ended $watching; then
        wait $watching
        status=$?
        if [ $status -eq 1 ] && grep -q "the GPIO chip $name went away" "$work/watcher" &&
            ! grep -q 'no GPIO line is named' "$work/watcher"; then
            passed chip-gone
        else
            failed chip-gone "status $status: $(cat "$work/watcher")"
        fi
    else
        failed chip-gone "the watcher still runs 10 s after its chip went: $(cat "$work/watcher")"
    fi
    figure "for a chip that went away it said: $(sed -n '$p' "$work/watcher")"
else
    failed chip-gone "the watcher did not hold GPIO17: $(cat "$work/watcher")"
fi
kill $watching $theirs 2>/dev/null
touch "$rig/done"
