#!/bin/sh
# The service cases, run as root by rig.service in the rig's virtual
# machine booted with systemd (tests/rig/units.sh), with the command under
# test at /usr/bin/stopDORV and the rig's directory at /mnt/rig. The
# operator "show" (uid 5000) lingers, so that its user manager runs. Each
# case is aplaymidi as a service, of the system's manager (as the operator)
# or of the operator's own, playing to a listener, and a stop by root or by
# the operator: it prints "ok NAME" or "FAILED NAME: why" to
# /mnt/rig/results.
rig=/mnt/rig part=units
. "${0%/*}/verdicts.sh"
. "$(dirname "$0")/midi.sh"
finish() {
    touch "$rig/done"
    exit 0
}
figure "systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
players() { grep -c '"aplaymidi"' /proc/asound/seq/clients; }
players_past() { [ "$(players)" -gt "$1" ]; }
as_operator() { setpriv --reuid=5000 --regid=5000 --init-groups env XDG_RUNTIME_DIR=/run/user/5000 "$@"; }

while read -r module; do insmod "$rig/ko/$module"; done <"$rig/ko/order"
chmod 0666 /dev/snd/seq
useradd --create-home --uid 5000 --user-group --shell /bin/sh show
loginctl enable-linger show
if ! within 600 test -S /run/user/5000/systemd/private; then
    failed user-manager "none for the operator in 60 s"
    finish
fi
work=/run/work
mkdir -p "$work"
chmod 0755 "$work"
midi "$work/note.mid" 00 90 3C 64 $end_of_track
chmod 0644 "$work/note.mid"

# The unit's [Service] lines for KIND, playing to the port $port: Restart=
# as KIND says, or what the kind names; "dorv-" kinds run a DORV, which
# plays nothing.
service_lines() {
    play="ExecStart=/usr/bin/aplaymidi -p $port $work/note.mid"
    case $1 in
    force-sigterm) printf '%s\nRestart=no\nRestartForceExitStatus=SIGTERM\n' "$play" ;;
    prevent-sigterm) printf '%s\nRestart=always\nRestartPreventExitStatus=SIGTERM\n' "$play" ;;
    script-on-failure) printf 'ExecStart=/bin/sh %s/plays.sh %s\nRestart=on-failure\n' "$work" "$port" ;;
    timer) printf '%s\nRestart=no\n' "$play" ;;
    dorv-*) printf 'ExecStart=%s/DORV 600\nRestart=%s\n' "$work" "${1#dorv-}" ;;
    long-name) printf '%s\nRestart=always\n' "$play" ;;
    frozen-bus | silent-manager | relayed-manager | seq-unreadable) printf '%s\nRestart=no\n' "$play" ;;
    *) printf '%s\nRestart=%s\n' "$play" "$1" ;;
    esac
    echo "RestartSec=3"
}
# A shell script that plays, then goes on: it exits 143 when its player is
# ended by SIGTERM, a failure.
printf '#!/bin/sh\n/usr/bin/aplaymidi -p "$1" %s/note.mid\necho "the player ended: $?"\nexit 143\n' "$work" >"$work/plays.sh"
cp /bin/sleep "$work/DORV"
chmod 0755 "$work/plays.sh" "$work/DORV"
# A template's instance named after a long path, as systemd-escape writes
# it: 226 characters, 12 of them escapes.
long=$(systemd-escape --template=song@.service "/srv/show/$(printf 'movement-%s/' $(seq 12))finale-of-the-night.mid")
figure "long-name: the unit's name has ${#long} characters"
# A relay of the operator's own on the manager's socket ($0), which passes
# each connection on to the real one ($1), and names the operator in the
# client's hand-shake, which only the operator's manager would otherwise
# take. The answers are the manager's, but the peer is not. It listens
# itself, and forks for each connection: perl started for each would
# outlast the command's wait for the manager under the emulator.
relay='use IO::Socket::UNIX; use IO::Select;
    my $listen = IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 8) or die "relay: $!";
    $SIG{CHLD} = "IGNORE";
    while (my $down = $listen->accept) {
        next if fork;
        my $up = IO::Socket::UNIX->new(Peer => $ARGV[1]) or exit 1;
        my $both = IO::Select->new($down, $up);
        while (1) {
            for my $from ($both->can_read) {
                my $got = sysread($from, my $bytes, 65536) or exit 0;
                if ($from == $up) { syswrite($down, $bytes) }
                else { $bytes =~ s/AUTH EXTERNAL [0-9a-f]+/AUTH EXTERNAL 35303030/; syswrite($up, $bytes) }
            }
        }
    }'
# The unit $unit of KIND $1, started: a timer's service ($name.timer) by
# its timer, which starts it again 5 s after it last started.
start_unit() {
    [ "$1" != timer ] || printf '[Timer]\nOnActiveSec=0.5\nOnUnitActiveSec=5\nAccuracySec=1ms\n' >"$dir/$name.timer"
    $control daemon-reload
    if [ "$1" = timer ]; then
        $control start "$name.timer"
    else
        $control start "$unit"
    fi
}
# A DORV stand-in runs.
dorv_runs() { pgrep -x DORV >/dev/null; }

# NAME MANAGER KIND BY STATUS: the service NAME (its unit file's name
# without .service, or "long" for the template's instance) of the
# system's manager (run as the operator) or the operator's (user), whose
# KIND names its Restart= and what else (service_lines), 3 s before a
# restart so that no watch for a new player sees it; stopped by root or the
# operator; the status wanted.
while read -r name manager kind by wanted; do
    case $name in '#'* | '') continue ;; esac
    dump=$work/$name.dump
    stdbuf -oL aseqdump >"$dump" 2>&1 &
    listener=$!
    within 100 grep -q 'Waiting for data at port' "$dump"
    port=$(sed -n 's/^Waiting for data at port \([0-9]*:[0-9]*\).*/\1/p' "$dump")
    unit=$name.service file=$name.service
    [ "$kind" != long-name ] || unit=$long file=song@.service
    before=$(players)
    if [ "$manager" = system ]; then
        dir=/etc/systemd/system
        { echo '[Service]'; service_lines "$kind"; echo User=show; } >"$dir/$file"
        control=systemctl
    else
        dir=/etc/systemd/user
        { echo '[Service]'; service_lines "$kind"; } >"$dir/$file"
        control="as_operator systemctl --user"
    fi
    start_unit "$kind"
    case $kind in
    dorv-*) within 100 dorv_runs || problem "the service's DORV did not start" ;;
    *) within 100 players_past "$before" ||
        problem "the service's player did not start: $($control status --no-pager "$unit" 2>&1 | tail -n 3 | tr '\n' ' ')" ;;
    esac
    sleep 0.3
    # What the case does to the command's world before the stop, undone after.
    case $kind in
    frozen-bus) systemctl kill --signal=STOP dbus.service ;;
    silent-manager)
        # A socket in the manager's place that takes each connection, and
        # never answers on it.
        mv /run/user/5000/systemd/private /run/user/5000/systemd/private.real
        systemd-socket-activate -l /run/user/5000/systemd/private sleep 600 >/dev/null 2>&1 &
        activator=$!
        within 100 test -S /run/user/5000/systemd/private
        ;;
    relayed-manager)
        mv /run/user/5000/systemd/private /run/user/5000/systemd/private.real
        as_operator perl -e "$relay" /run/user/5000/systemd/private /run/user/5000/systemd/private.real \
            >"$work/relay.log" 2>&1 &
        activator=$!
        within 100 test -S /run/user/5000/systemd/private
        ;;
    seq-unreadable) chmod 0600 /dev/snd/seq ;;
    esac
    began=$(date +%s%N)
    if [ "$by" = root ]; then
        /usr/bin/stopDORV 2>"$work/stderr" </dev/null
    else
        setpriv --reuid=5000 --regid=5000 --init-groups /usr/bin/stopDORV 2>"$work/stderr" </dev/null
    fi
    status=$?
    took=$((($(date +%s%N) - began) / 1000000))
    case $kind in
    frozen-bus) systemctl kill --signal=CONT dbus.service ;;
    silent-manager | relayed-manager)
        kill "$activator"
        wait "$activator" 2>/dev/null
        mv /run/user/5000/systemd/private.real /run/user/5000/systemd/private
        ;;
    seq-unreadable) chmod 0666 /dev/snd/seq ;;
    esac
    figure "$name: the stop took $took ms"
    sleep 0.2
    [ "$status" -eq "$wanted" ] || problem "status $status, not $wanted ($(cat "$work/stderr"))"
    # A manager that does not answer costs the stop 250 ms; the bound allows
    # a slow machine four times that beside what the same stop took when
    # its manager answered.
    case $kind in
    frozen-bus | silent-manager)
        [ "$took" -le $((answered + 1000)) ] ||
            problem "the stop took $took ms, where one whose manager answers took $answered ms"
        ;;
    no) answered=$took ;;
    esac
    silenced=$(grep -c 'Control change' "$dump")
    case $kind in
    dorv-*)
        [ "$silenced" -eq 0 ] || problem "the port got $silenced controller events, not none"
        ;;
    seq-unreadable) ;;
    *) [ "$silenced" -eq 48 ] || problem "the port got $silenced controller events, not 48" ;;
    esac
    [ "$kind" != timer ] || $control stop "$name.timer"
    $control stop "$unit"
    kill "$listener"
    wait "$listener" 2>/dev/null
    verdict "$name"
done <<'CASES'
# A service that systemd starts again after SIGTERM comes back: 1.
system-always system always root 1
system-always-by-operator system always operator 1
system-on-success system on-success root 1
user-always user always operator 1
user-always-by-root user always root 1
# One that it does not start again stays stopped: 0. Its stops' time is
# the bound's measure for the managers that do not answer, below.
system-on-failure system on-failure root 0
system-no system no operator 0
user-on-failure user on-failure operator 0
# What systemd starts again, whatever Restart= says: 1; and what it does
# not, whatever Restart= says: 0.
timer-starts-it system timer root 1
force-exit-status system force-sigterm root 1
prevent-exit-status system prevent-sigterm root 0
script-fails user script-on-failure operator 1
long-name system long-name root 1
# A DORV that a service runs: started again, 1; not, 0.
dorv-system-always system dorv-always root 1
dorv-user-always user dorv-always operator 1
dorv-system-no system dorv-no root 0
# A manager that does not answer, or the bus to it frozen: "cannot tell",
# 1, within the bound.
user-manager-silent user silent-manager root 1
# A user's socket answered through a relay of the user's own: root takes
# no answer but the manager's own, 1; the user takes theirs, 0.
user-manager-relayed user relayed-manager root 1
user-manager-relayed-own user relayed-manager operator 0
system-bus-frozen system frozen-bus operator 1
# A player that the sequencer lists, where the operator cannot open it:
# its synth may be left sounding, 1.
sequencer-unreadable system seq-unreadable operator 1
CASES
finish
