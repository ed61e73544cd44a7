#!/bin/sh
# The sound cases, run by the rig's virtual machine as its only program, as
# root, with this machine's root read-only and the rig's directory at
# /tmp/rig. It starts without the sequencer's modules; the first case needs
# them absent, and then they are loaded. Each case prints "ok NAME" or
# "FAILED NAME: why" to /tmp/rig/results. The command runs as an operator
# (uid 5000); another user (uid 5001) has a player of their own.
# The environment file /tmp/rig/env names STOPDORV (the command under test),
# TOOLS (the rig's own programs: loudness and refuser), BENCH (the bench's
# least and timeit, or nothing), SOUNDFONT and CASES (which cases to run, or
# all).
rig=/tmp/rig part=
. "${0%/*}/verdicts.sh"
export HOME=/tmp
work=/tmp/work
mkdir -p "$work"
chmod 0777 "$work"
operator=5000
other=5001
rate=22050


# The MIDI files.
. "${0%/*}/midi.sh"
# An organ note held on channel 0, and one on channel 1 that the sustain
# pedal holds after its note-off.
midi "$work/held.mid" 00 C0 10 00 C1 10 00 90 3C 64 00 B1 40 7F 00 91 43 64 60 81 43 40 $end_of_track
# One note, held.
midi "$work/note.mid" 00 90 3C 64 $end_of_track
chmod 0644 "$work"/*.mid

pids=
# Starts "$@" in the background, with its output in $out.
start() {
    "$@" >"$out" 2>&1 &
    pids="$pids $!"
    last=$!
}
# Ends everything that the case started.
finish() {
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill $pids 2>/dev/null
    for p in $pids; do wait "$p" 2>/dev/null; done
    pids=
}


# A listener that prints every event it gets to $work/$1.dump: aseqdump,
# or the command that follows $1 (which must print as aseqdump does); its
# address in $address.
listener() {
    out=$work/$1.dump
    shift
    [ $# -gt 0 ] || set -- stdbuf -oL aseqdump
    start "$@"
    within 100 eval "grep -q 'Waiting for data at port' '$out'" || return 1
    address=$(sed -n 's/^Waiting for data at port \([0-9]*:[0-9]*\).*/\1/p' "$out")
}

# The player of user $1, playing the file $2 to the ports $3; its process in
# $player. Waits until it is connected. It runs under a shell that ends
# with it, as a script that plays one file does: a parent that went on
# after the stop could play again, and the status would say so.
play() {
    out=$work/player.$1.$(date +%s%N).log
    before=$(players)
    start setpriv --reuid="$1" --regid="$1" --clear-groups \
        sh -c 'aplaymidi -p "$0" "$1"; exit $?' "$3" "$2"
    within 100 eval '[ "$(players)" -gt "$before" ]' || return 1
    player=$(tr -d ' ' <"/proc/$last/task/$last/children")
    pids="$pids $player"
    # Connected, and its first events delivered.
    sleep 0.3
}
players() {
    grep -c '"aplaymidi"' /proc/asound/seq/clients
}

# Runs the command as the operator; its status in $status, what it wrote to
# standard error in $work/stderr. The operator's shell is started first and
# then told to become the command, so that the time from the start is the
# command's own. Where $audio names the synth's output, $mark and $ended
# are how much of it there was at the start and at the end.
stop() {
    rm -f "$work/go"
    mkfifo -m 0666 "$work/go"
    setpriv --reuid=$operator --regid=$operator --clear-groups \
        sh -c 'read -r _ <"$0" && exec "$1"' "$work/go" "$STOPDORV" 2>"$work/stderr" >"$work/stdout" &
    stopper=$!
    sleep 0.5
    [ -z "${audio:-}" ] || mark=$(stat -c %s "$audio")
    began=$(date +%s%N)
    echo >"$work/go"
    wait $stopper
    status=$?
    took_ms=$((($(date +%s%N) - began) / 1000000))
    [ -z "${audio:-}" ] || ended=$(stat -c %s "$audio")
}

# The controller events that $work/$1.dump shows, one "channel controller
# value" a line.
controls() {
    sed -n 's/.*Control change *\([0-9]*\), controller \([0-9]*\), value \([0-9]*\).*/\1 \2 \3/p' \
        "$work/$1.dump"
}
# The 48 events that silence a port, in their order.
silence=$(for c in 64 123 120; do for ch in $(seq 0 15); do echo "$ch $c 0"; done; done)
# A case ends: its verdict, then what it started.
end_case() {
    verdict "$1"
    finish
}

if wanted no-sequencer; then
    # No sequencer: the command says nothing beside what killall says.
    [ ! -e /proc/asound/seq/clients ] || problem "the sequencer was already loaded"
    killall aplaymidi DORV 2>"$work/killall.stderr"
    stop
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    cmp -s "$work/stderr" "$work/killall.stderr" || problem "stderr: $(cat "$work/stderr")"
    [ ! -s "$work/stdout" ] || problem "stdout: $(cat "$work/stdout")"
    figure "no-sequencer: the stop took $took_ms ms"
    idle_ms=$took_ms
    end_case no-sequencer
fi

# The sequencer, as a desktop has it: any user may play through it. With it
# a serial MIDI interface, as a show's keyboard sits behind, on the second
# UART (the serial driver let go of it first), in the driver's default
# mode, a Roland Sound Canvas's, which puts "F5 01" (its MIDI port 1) before the
# first bytes and after 3 s without any; a virtual MIDI card; and Midi
# Through, with 8 ports.
while read -r module; do
    set --
    case $module in
    snd-seq-dummy.ko) set -- ports=8 ;;
    snd-serial-u16550.ko)
        for device in /sys/bus/pnp/devices/*; do
            ! grep -q '^io 0x2f8-' "$device/resources" 2>/dev/null ||
                echo "${device##*/}" >/sys/bus/pnp/drivers/serial/unbind
        done
        set -- port=0x2f8 irq=3
        # On arm64's virt machine the UART is qemu's PCI 16550 (1b36:0002):
        # let go of, and enabled again for the I/O ports of its first BAR.
        for device in /sys/bus/pci/devices/*; do
            [ "$(cat "$device/vendor"):$(cat "$device/device")" = 0x1b36:0x0002 ] || continue
            [ ! -e "$device/driver" ] || echo "${device##*/}" >"$device/driver/unbind"
            echo 1 >"$device/enable"
            set -- "port=$(awk 'NR == 1 { print $1 }' "$device/resource")" "irq=$(cat "$device/irq")"
        done
        ;;
    esac
    busybox insmod "$rig/ko/$module" "$@" || echo "rig: insmod $module failed" >&2
done <"$rig/ko/order"
chmod 0666 /dev/snd/seq

if wanted held-notes; then
    # A held note and a pedal-held note, rendered to a file in real time:
    # loud before the stop, silent for 2 s from 0.1 s after the command has
    # ended, and the command ended within 3 s plus twice what a stop with
    # nothing to do took here (no-sequencer's, where it ran). Under the
    # emulator on two cores the command takes 0.4 s even where there is
    # nothing to silence (1.2 s on an emulated board beside another), since
    # every program that it and its shell start takes a tenth of a second
    # or more, and after the silence it watches for a player started again
    # as long again as the kill took: the bounds are for such a machine,
    # loaded.
    audio=$work/audio.raw
    out=$work/synth.log
    # Its shell reads a pipe that stays open: with no shell, it would end.
    start sh -c 'sleep 600 | exec "$@"' synth fluidsynth -q -a file -m alsa_seq -r $rate -R 0 -C 0 -g 1 \
        -o audio.file.name="$audio" -o audio.file.type=raw -o audio.file.format=s16 \
        -o midi.portname=Synth "$SOUNDFONT"
    # Its client takes the port's name.
    if within 100 eval "aconnect -o | grep -q \"^client [0-9]*: 'Synth'\""; then
        synth=$(aconnect -o | sed -n "s/^client \([0-9]*\): 'Synth'.*/\1/p"):0
        play $operator "$work/held.mid" "$synth"
        sleep 1
        stop
        sleep 3.5
        figure "held-notes: the stop, with a player to silence, took $took_ms ms"
        rendered=$(($(stat -c %s "$audio") - mark))
        finish
        [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
        "$TOOLS/loudness" $rate "$mark" <"$audio" >"$work/levels"
        loud=$(awk '$1 >= -0.5 && $1 < 0 && $2 > -30' "$work/levels" | wc -l)
        [ "$loud" -ge 8 ] || problem "not loud before the stop: $(awk '$1 >= -0.5 && $1 < 0' "$work/levels" | tr '\n' ' ')"
        # From the command's end, by the synth's own clock, plus 0.1 s for
        # the window in which the sound is cut.
        from=$(awk -v m="$mark" -v e="$ended" -v r=$rate 'BEGIN { printf "%.3f", (e - m) / (4 * r) + 0.1 }')
        to=$(awk -v f="$from" 'BEGIN { printf "%.3f", f + 2 }')
        limit=$(awk -v i="${idle_ms:-0}" 'BEGIN { printf "%.3f", 3.1 + 2 * i / 1000 }')
        awk -v f="$from" -v l="$limit" 'BEGIN { exit !(f <= l) }' ||
            problem "the command ended only $from s after it started (the bound: $limit s)"
        # The synth renders in real time: 3.5 s after the command's end it
        # must have made the 2 s that are looked at, or the windows would be
        # misplaced.
        awk -v b="$rendered" -v t="$to" -v r=$rate 'BEGIN { exit !(b >= t * 4 * r) }' ||
            problem "the synth rendered only $rendered bytes, not $to s"
        sounding=$(awk -v f="$from" -v t="$to" '$1 >= f && $1 < t && $2 >= -60 { print $1 ": " $2 " dBFS" }' "$work/levels" | head -3 | tr '\n' ' ')
        [ -z "$sounding" ] || problem "sounding from $from s after the start: $sounding"
        windows=$(awk -v f="$from" -v t="$to" '$1 >= f && $1 < t' "$work/levels" | wc -l)
        [ "$windows" -ge 39 ] || problem "only $windows windows from $from to $to s"
        figure "held-notes: the command ended $(awk -v f="$from" 'BEGIN { print f - 0.1 }') s after it started, by the synth's clock"
        quiet=$(awk '$1 >= 0 && $2 < -60 { print $1; exit }' "$work/levels")
        figure "held-notes: below -60 dBFS from ${quiet:-never} s after the command started"
        figure "$(awk '$1 >= 0 && $1 < 3 { if (n++ == 0 || $2 < low) low = $2; if ($1 >= 0.4 && (m++ == 0 || $2 > high)) high = $2 }
            END { printf "held-notes: from 0 to 3 s after the start, the quietest window %s dBFS; from 0.4 s, the loudest %s dBFS", low, high }' \
            "$work/levels")"
    else
        problem "FluidSynth did not start: $(cat "$work/synth.log")"
    fi
    audio=
    end_case held-notes
fi

if wanted two-players; then
    # Two players on two ports, and a port that no player feeds.
    listener a && a=$address
    listener b && b=$address
    listener c && c=$address
    play $operator "$work/note.mid" "$a"
    play $operator "$work/note.mid" "$b"
    LD_DEBUG=files stop
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    grep -q 'libasound.so.2' "$work/stderr" || problem "libasound was not loaded"
    sleep 0.2
    finish
    for port in a b; do
        [ "$(controls $port)" = "$silence" ] || problem "port $port got: $(controls $port | tr '\n' ',')"
    done
    [ -z "$(controls c)" ] || problem "the unfed port got: $(controls c | tr '\n' ',')"
    grep -q 'Note on' "$work/a.dump" || problem "port a never got the player's note"
    end_case two-players
fi

if wanted other-user; then
    # Another user's player plays on, and its port is left alone.
    listener theirs && theirs=$address
    listener mine && mine=$address
    play $other "$work/note.mid" "$theirs"
    theirs_player=$player
    play $operator "$work/note.mid" "$mine"
    mine_player=$player
    stop
    sleep 0.2
    [ "$status" -eq 1 ] || problem "status $status, not 1 ($(cat "$work/stderr"))"
    kill -0 "$theirs_player" 2>/dev/null || problem "the other user's player has gone"
    ! kill -0 "$mine_player" 2>/dev/null || problem "the operator's player runs on"
    [ "$(controls mine)" = "$silence" ] || problem "the operator's port got: $(controls mine | tr '\n' ',')"
    [ -z "$(controls theirs)" ] || problem "the other user's port got: $(controls theirs | tr '\n' ',')"
    end_case other-user
fi

if wanted no-player; then
    # A sequencer, and no aplaymidi: nothing is sent, libasound not loaded.
    listener idle
    LD_DEBUG=files stop
    sleep 0.2
    figure "no-player: the stop, with a sequencer and nothing to silence, took $took_ms ms"
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    ! grep -q 'libasound' "$work/stderr" || problem "libasound was loaded"
    ! grep -Eq '^ *[0-9]+:[0-9]+ ' "$work/idle.dump" || problem "the port got: $(grep -E '^ *[0-9]+:[0-9]+ ' "$work/idle.dump")"
    end_case no-player
fi

if wanted refusing-port; then
    # A port that refuses the events does not keep the others from them.
    out=$work/refuser.log
    start "$TOOLS/refuser" refuser
    within 100 eval "[ -s '$out' ]" || problem "no refuser"
    refuser=$(cat "$out")
    listener fine && fine=$address
    play $operator "$work/note.mid" "$refuser,$fine"
    stop
    sleep 0.2
    [ "$status" -eq 1 ] || problem "status $status, not 1 ($(cat "$work/stderr"))"
    [ "$(controls fine)" = "$silence" ] || problem "the other port got: $(controls fine | tr '\n' ',')"
    end_case refusing-port
fi

if wanted gone-port; then
    # A port whose client the same stop ends (a DORV that listens to the
    # player, here aseqdump under that name) sounds no more: no failure.
    listener stays && stays=$address
    cp "$(command -v aseqdump)" "$work/DORV"
    listener dorv setpriv --reuid=$operator --regid=$operator --clear-groups stdbuf -oL "$work/DORV" ||
        problem "no DORV"
    dorv=$address
    play $operator "$work/note.mid" "$stays,$dorv"
    stop
    sleep 0.2
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    [ "$(controls stays)" = "$silence" ] || problem "the port left got: $(controls stays | tr '\n' ',')"
    end_case gone-port
fi

# The setups that shows play to: MIDI interfaces, a synth of many ports,
# loops and players that do not go at once.
. "${0%/*}/show-cases.sh"

if wanted bench && [ -n "$BENCH" ]; then
    # The command against the least program, side by side, with a sequencer
    # and no aplaymidi: one run of each in turn, the first of each round
    # taking turns, so that the machine's drift falls on both alike.
    : >"$work/times.stop"
    : >"$work/times.least"
    # One round: the program $2 timed into times.$1, then $4 into times.$3.
    round() {
        "$BENCH/timeit" "$2" >>"$work/times.$1"
        "$BENCH/timeit" "$4" >>"$work/times.$3"
    }
    # 100 rounds: on 2 loaded CPUs, 300 took about two minutes of each
    # system's rig, for a median (0.865 in such a run) far within budget.
    rounds=100
    for n in $(seq $rounds); do
        if [ $((n % 2)) -eq 0 ]; then
            round stop "$STOPDORV" least "$BENCH/least"
        else
            round least "$BENCH/least" stop "$STOPDORV"
        fi
    done
    median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
    s=$(median "$work/times.stop")
    l=$(median "$work/times.least")
    ratio=$(awk -v s="$s" -v l="$l" 'BEGIN { printf "%.3f", s / l }')
    figure "bench: with a sequencer and no aplaymidi, stopDORV ${s} us, the least program ${l} us (median of $rounds each): $ratio"
    q() { sort -n "$1" | awk -v f="$2" '{ v[NR] = $1 } END { print v[int(NR * f) + 1] }'; }
    figure "bench: p10 $(q "$work/times.stop" 0.1) / $(q "$work/times.least" 0.1), p25 $(q "$work/times.stop" 0.25) / $(q "$work/times.least" 0.25), min $(q "$work/times.stop" 0) / $(q "$work/times.least" 0)"
    awk -v r="$ratio" 'BEGIN { exit !(r <= 1.05) }' || problem "stopDORV took $ratio times the least program"
    end_case bench
fi

echo done >"$rig/done"
