#!/bin/sh
# On a machine of the rig's show, as root, here or over ssh: "start" starts
# a listener (aseqdump) and the operator's player (uid 5000) of one held
# note into it, each in a session of its own, so that an ssh that started
# them may end; "check" prints "players N, silenced yes" or "no": how many
# players the sequencer has, and whether the listener's last events were
# the 48 that silence it; "end" ends the listener and the player.
# usage: tests/rig/player.sh start|check|end
set -u
export LC_ALL=C PATH=/usr/sbin:/usr/bin:/sbin:/bin
work=/tmp/work
. "${0%/*}/../checks.sh"
players() {
    grep -c '"aplaymidi"' /proc/asound/seq/clients
}
# The 48 events that silence a port, in their order, and what the
# listener's dump shows of controllers, one "channel controller value" a
# line.
silence=$(for c in 64 123 120; do for ch in $(seq 0 15); do echo "$ch $c 0"; done; done)
controls() {
    sed -n 's/.*Control change *\([0-9]*\), controller \([0-9]*\), value \([0-9]*\).*/\1 \2 \3/p' "$work/dump"
}
case ${1:-} in
start)
    . "${0%/*}/midi.sh"
    midi "$work/note.mid" 00 90 3C 64 $end_of_track
    chmod 0644 "$work/note.mid"
    setsid stdbuf -oL aseqdump </dev/null >"$work/dump" 2>&1 &
    echo $! >"$work/listener"
    within 100 grep -q 'Waiting for data at port' "$work/dump" || fail "no listener: $(cat "$work/dump")"
    address=$(sed -n 's/^Waiting for data at port \([0-9]*:[0-9]*\).*/\1/p' "$work/dump")
    before=$(players)
    setsid setpriv --reuid=5000 --regid=5000 --clear-groups aplaymidi -p "$address" "$work/note.mid" \
        </dev/null >"$work/player.log" 2>&1 &
    echo $! >"$work/player"
    within 100 eval '[ "$(players)" -gt "$before" ]' || fail "no player: $(cat "$work/player.log")"
    # Connected, and its first events delivered.
    sleep 0.3
    ;;
check)
    # The listener prints what it got a moment after it got it.
    within 30 eval '[ "$(controls | tail -n 48)" = "$silence" ]' && silenced=yes || silenced=no
    echo "players $(players), silenced $silenced"
    ;;
end)
    for p in listener player; do
        [ ! -e "$work/$p" ] || kill "$(cat "$work/$p")" 2>/dev/null
        rm -f "$work/$p"
    done
    ;;
*) fail "usage: tests/rig/player.sh start|check|end" ;;
esac
