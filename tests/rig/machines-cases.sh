# Sourced by tests/rig/machine.sh on a, in whose machine, variables and
# functions they run: the operator sets up a show of a, b and c as the
# README's "A show on several machines" says, and presses the button on a.
# The rig's root reaches every machine with a key of its own, to start and
# check each machine's player; d is a machine that is off.
here=${0%/*}
button=/usr/local/libexec/stopdorv/stop-button
cp "$SHOW/keys/control" /tmp/control
chmod 0600 /tmp/control
# on MACHINE CMD: runs CMD as root on MACHINE, a too.
on() {
    machine=$1
    shift
    if [ "$machine" = a ]; then
        sh -c "$*"
    else
        ssh -F /dev/null -i /tmp/control -o BatchMode=yes -o IdentitiesOnly=yes -o ConnectTimeout=10 \
            -o StrictHostKeyChecking=yes -o UserKnownHostsFile="$SHOW/keys/known_hosts" "root@$machine" "$*"
    fi
}
# as_operator CMD: runs CMD in the operator's shell, in their home.
as_operator() {
    (cd /run/operator && setpriv --reuid=$operator --regid=$operator --clear-groups \
        env HOME=/run/operator USER=operator LOGNAME=operator PATH=/usr/local/bin:/usr/bin:/bin sh -c "$1")
}
# Waits up to 3 minutes for root's ssh to reach MACHINE: the three boot at
# once, on a machine that may be slow.
up() {
    until=$(($(date +%s) + 180))
    until on "$1" true </dev/null 2>/dev/null; do
        [ "$(date +%s)" -lt "$until" ] || return 1
        sleep 1
    done
}
# The system log, where the button writes its lines.
busybox syslogd -n -O "$work/syslog" &
syslogd=$!
within 100 test -S /dev/log || problem "no syslogd"

# players MACHINE...: starts a player on each; ended MACHINE...: checks
# that each one's was ended and its listener silenced, and ends the
# listeners.
players() {
    for m in "$@"; do
        on "$m" "sh $here/player.sh start" </dev/null || problem "no player on $m"
    done
}
ended() {
    for m in "$@"; do
        got=$(on "$m" "sh $here/player.sh check" </dev/null)
        [ "$got" = "players 0, silenced yes" ] || problem "$m: $got"
        on "$m" "sh $here/player.sh end" </dev/null
    done
}
# show LINE...: the operator's list of the show's other machines.
show() {
    as_operator 'mkdir -p ~/.config/stopDORV && cat >~/.config/stopDORV/show' <<LIST
$(printf '%s\n' "$@")
LIST
}
# A press of the button on a, as the operator; its status in $status, its
# time in $took_ms, and the summary line it logged in $logged.
press() {
    mark=$(wc -l <"$work/syslog")
    began=$(date +%s%N)
    as_operator "$button" </dev/null >/dev/null 2>&1
    status=$?
    took_ms=$((($(date +%s%N) - began) / 1000000))
    within 50 eval "tail -n +$((mark + 1)) '$work/syslog' | grep -q 'stopDORV.*status'"
    logged=$(tail -n +$((mark + 1)) "$work/syslog" | grep 'stopDORV.*status' | tail -n 1)
}
# said TEXT: the press's log line names TEXT.
said() {
    case $logged in
    *"$1"*) ;;
    *) problem "the log does not say '$1': $logged" ;;
    esac
}
# The button's bounds: 3 s to answer, 10 s for a machine's stop, and 5 s
# more for pdsh to end; then 5 s for the log and the notification.
bound_ms=20000

# The README's setup, as the operator on a: the buttons' key, its line in
# each machine's authorized_keys, the host keys checked, and the list.
up b || problem "b did not come up"
up c || problem "c did not come up"
as_operator 'mkdir -p -m 0700 ~/.ssh && ssh-keygen -q -t ed25519 -N "" -C "stopDORV buttons" -f ~/.ssh/stopdorv' ||
    problem "ssh-keygen failed"
line=$(as_operator 'echo "restrict,command=\"stopDORV\" $(cat ~/.ssh/stopdorv.pub)"')
for m in b c; do
    echo "$line" | on $m 'cat >>/run/operator/.ssh/authorized_keys && chown 5000:5000 /run/operator/.ssh/authorized_keys'
    as_operator "ssh-keyscan -t ed25519 $m 2>/dev/null >>~/.ssh/known_hosts"
    # What the operator compares with ssh-keygen -lf on that machine.
    [ "$(ssh-keygen -lf "$SHOW/keys/host_$m.pub" | cut -d' ' -f2)" = \
        "$(as_operator "ssh-keygen -lf ~/.ssh/known_hosts -F $m" | grep -o 'SHA256:[^ ]*')" ] ||
        problem "the host key that ssh-keyscan gave for $m is not $m's"
done
verdict show-setup

if wanted show-three-machines; then
    # One press on a stops all three, and names each.
    show b c
    players a b c
    press
    [ "$status" -eq 0 ] || problem "status $status, not 0: $logged"
    ended a b c
    said "The show stopped: all 3 machines"
    said "this machine: aplaymidi stopped; no DORV was running"
    said "b: stopped"
    said "c: stopped"
    figure "a press on a stopped a, b and c in $took_ms ms"
    verdict show-three-machines
fi

if wanted show-machine-down; then
    # d is off: named as not reachable once its few seconds are up, while
    # a and b stop within the button's bounds.
    show b d
    players a b
    press
    [ "$status" -eq 1 ] || problem "status $status, not 1: $logged"
    ended a b
    said "The show may not have stopped: 1 of 3 machines not stopped"
    said "b: stopped"
    said "d: not reachable: ssh: connect to host d port 22"
    [ "$took_ms" -le $bound_ms ] || problem "the press took $took_ms ms, past its $bound_ms ms"
    figure "a press with d off took $took_ms ms"
    verdict show-machine-down
fi

if wanted show-machine-refuses; then
    # Another user's DORV on c, which the operator may not signal: c's stop
    # gives 1, which the press names, while it ends the operator's player
    # there as on the others.
    show b c
    on c "cp /bin/sleep $work/DORV; setsid setpriv --reuid=$other --regid=$other --clear-groups $work/DORV 600 \
        </dev/null >/dev/null 2>&1 &" </dev/null
    players a b c
    press
    [ "$status" -eq 1 ] || problem "status $status, not 1: $logged"
    ended a b c
    said "The show may not have stopped: 1 of 3 machines not stopped"
    said "b: stopped"
    said "c: may still be playing, or will come back (status 1)"
    on c "pgrep -x DORV >/dev/null" </dev/null || problem "the other user's DORV on c was ended"
    on c "pkill -x DORV" </dev/null
    verdict show-machine-refuses
fi

if wanted show-key-restricted; then
    # The buttons' key, offered on b for a command, a shell, a file
    # transfer or a forwarded port, runs stopDORV, and that alone: each
    # time the player that b plays again is ended, and nothing else ran.
    key='-i ~/.ssh/stopdorv -o IdentitiesOnly=yes -o BatchMode=yes'
    for way in command shell sftp; do
        players b
        case $way in
        command) as_operator "ssh $key b 'touch $work/ran; id'" </dev/null >"$work/out" 2>&1 ;;
        shell) printf 'touch %s/ran\nid\nexit\n' "$work" | as_operator "ssh -tt $key b" >"$work/out" 2>&1 ;;
        sftp) printf 'put /etc/hostname %s/ran\n' "$work" | as_operator "sftp $key -b - b" >"$work/out" 2>&1 ;;
        esac
        ! on b "test -e $work/ran" </dev/null || problem "$way: it ran: $(cat "$work/out")"
        ! grep -q 'uid=' "$work/out" || problem "$way: id ran: $(cat "$work/out")"
        ended b
    done
    # A port forwarded back from b, which the key may not open.
    as_operator "timeout 60 ssh $key -N -o ExitOnForwardFailure=yes -R 2222:localhost:22 b" </dev/null >"$work/out" 2>&1
    forwarded=$?
    [ "$forwarded" -eq 255 ] || problem "a port forwarded from b: ssh gave $forwarded: $(cat "$work/out")"
    # Nor does it let root in.
    ! as_operator "ssh $key root@b true" </dev/null >"$work/out" 2>&1 || problem "the key let root in on b"
    verdict show-key-restricted
fi

if wanted show-host-key-unknown; then
    # A machine whose host key the operator has not checked: refused, not
    # taken on trust.
    as_operator 'cp ~/.ssh/known_hosts ~/.ssh/known_hosts.all && ssh-keygen -q -R c >/dev/null 2>&1'
    show b c
    players a b c
    press
    [ "$status" -eq 1 ] || problem "status $status, not 1: $logged"
    ended a b
    said "b: stopped"
    said "c: refused: "
    ! as_operator 'grep -q "^c " ~/.ssh/known_hosts' || problem "c's host key was taken on trust"
    as_operator 'mv ~/.ssh/known_hosts.all ~/.ssh/known_hosts'
    on c "sh $here/player.sh end" </dev/null
    verdict show-host-key-unknown
fi

if wanted show-list-line-wrong; then
    # Lines that are not host names are named, and nothing of them is run
    # or passed on; the good lines' machines are stopped.
    show b "-oProxyCommand=touch $work/ran" '# the stage' '' "c d" "  c  "
    players a b c
    press
    [ "$status" -eq 1 ] || problem "status $status, not 1: $logged"
    ended a b c
    said "line 2: '-oProxyCommand=touch $work/ran' is not a host name"
    said "line 5: 'c d' is not a host name"
    said "b: stopped"
    said "c: stopped"
    [ ! -e "$work/ran" ] || problem "a line of the list was run"
    verdict show-list-line-wrong
fi

# b and c are done.
for m in b c; do on $m "touch $work/end" </dev/null; done
kill $syslogd
