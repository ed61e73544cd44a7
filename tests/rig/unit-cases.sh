#!/bin/sh
# The service cases, run as root by rig.service in the rig's virtual
# machine booted with systemd (tests/rig/units.sh), with the command under
# test at /usr/bin/stopDORV and the rig's directory at /mnt/rig. The
# operator "show" (uid 5000) lingers, so that its user manager runs. Each
# case is aplaymidi as a service, of the system's manager (as the operator)
# or of the operator's own, playing to a listener, and a stop by root or by
# the operator: it prints "ok NAME" or "FAILED NAME: why" to
# /mnt/rig/results.
. "$(dirname "$0")/in-systemd.sh"
. "$(dirname "$0")/midi.sh"
finish() {
    touch "$rig/done"
    exit 0
}
figure() { echo "rig: units: $*" >>"$rig/figures"; }
figure "systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
players() { grep -c '"aplaymidi"' /proc/asound/seq/clients; }
players_past() { [ "$(players)" -gt "$1" ]; }
as_operator() { setpriv --reuid=5000 --regid=5000 --init-groups env XDG_RUNTIME_DIR=/run/user/5000 "$@"; }

while read -r module; do insmod "$rig/ko/$module"; done <"$rig/ko/order"
chmod 0666 /dev/snd/seq
useradd --create-home --uid 5000 --user-group --shell /bin/sh show
loginctl enable-linger show
if ! within 600 test -S /run/user/5000/systemd/private; then
    echo "FAILED user-manager: none for the operator in 60 s" >>"$results"
    finish
fi
work=/run/work
mkdir -p "$work"
chmod 0755 "$work"
midi "$work/note.mid" 00 90 3C 64 $end_of_track
chmod 0644 "$work/note.mid"

# NAME MANAGER RESTART BY STATUS: aplaymidi as the service NAME of the
# system's manager (run as the operator) or the operator's (user), with
# Restart=RESTART and 3 s before a restart, so that no watch for a new
# player sees it; stopped by root or the operator; the status wanted.
while read -r name manager restart by wanted; do
    case $name in '#'* | '') continue ;; esac
    dump=$work/$name.dump
    stdbuf -oL aseqdump >"$dump" 2>&1 &
    listener=$!
    within 100 grep -q 'Waiting for data at port' "$dump"
    port=$(sed -n 's/^Waiting for data at port \([0-9]*:[0-9]*\).*/\1/p' "$dump")
    unit="[Service]
ExecStart=/usr/bin/aplaymidi -p $port $work/note.mid
Restart=$restart
RestartSec=3"
    before=$(players)
    if [ "$manager" = system ]; then
        printf '%s\nUser=show\n' "$unit" >"/etc/systemd/system/$name.service"
        systemctl daemon-reload
        systemctl start "$name.service"
        control=systemctl
    else
        printf '%s\n' "$unit" >"/etc/systemd/user/$name.service"
        as_operator systemctl --user daemon-reload
        as_operator systemctl --user start "$name.service"
        control="as_operator systemctl --user"
    fi
    problem=
    within 100 players_past "$before" ||
        problem="the service's player did not start: $($control status --no-pager "$name.service" 2>&1 | tail -n 3 | tr '\n' ' ')"
    sleep 0.3
    began=$(date +%s%N)
    if [ "$by" = root ]; then
        /usr/bin/stopDORV 2>"$work/stderr" </dev/null
    else
        setpriv --reuid=5000 --regid=5000 --init-groups /usr/bin/stopDORV 2>"$work/stderr" </dev/null
    fi
    status=$?
    figure "$name: the stop took $((($(date +%s%N) - began) / 1000000)) ms"
    sleep 0.2
    [ -n "$problem" ] || [ "$status" -eq "$wanted" ] ||
        problem="status $status, not $wanted ($(cat "$work/stderr"))"
    silenced=$(grep -c 'Control change' "$dump")
    [ -n "$problem" ] || [ "$silenced" -eq 48 ] || problem="the port got $silenced controller events, not 48"
    $control stop "$name.service"
    kill "$listener"
    wait "$listener" 2>/dev/null
    if [ -z "$problem" ]; then
        echo "ok $name" >>"$results"
    else
        echo "FAILED $name: $problem" >>"$results"
    fi
done <<'CASES'
# A service that systemd starts again after SIGTERM comes back: 1.
system-always system always root 1
system-always-by-operator system always operator 1
system-on-success system on-success root 1
user-always user always operator 1
user-always-by-root user always root 1
# One that it does not start again stays stopped: 0.
system-on-failure system on-failure root 0
system-no system no operator 0
user-on-failure user on-failure operator 0
CASES
finish
