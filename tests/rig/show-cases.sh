# Sourced by tests/rig/cases.sh, in whose machine, variables and functions
# they run: the cases of what a show plays to. A serial MIDI interface's
# port and a virtual MIDI card's, each read at its far end; one synth of
# many ports, and more than any fixed count; a loop that starts the player
# again; a player slow to go, and one stopped for good; a port shared with
# another user's player, and one fed by two; scripts that play on after
# the stop, or end with it, and an operator's interactive shell; Midi
# Through.

# The 144 bytes that silence a port on a MIDI wire, in hex, one a line.
silence_bytes=$(for c in 40 7b 78; do for ch in $(seq 0 15); do printf 'b%x\n%s\n00\n' "$ch" "$c"; done; done)
# The bytes of the file $1 from byte $2 on, in hex, one a line.
bytes() {
    tail -c +$(($2 + 1)) "$1" | od -An -v -tx1 | tr -s ' ' '\n' | grep .
}
# The first port of the sequencer client whose name begins with $1.
port_of() {
    aconnect -o | sed -n "s/^client \([0-9]*\): '$1.*/\1:0/p" | head -n 1
}
# The controller events that the many-port listener, whose output is
# $work/$1.dump, got at its port $2.
port_controls() {
    awk -v p="$2" '$1 == p { print $2, $3, $4 }' "$work/$1.dump"
}
# Starts the many-port listener ($TOOLS/ports) named $1 with $2 ports, which
# takes $3 microseconds over each event and, with $4, has an input pool of
# that many events; its ports, comma-separated, in $ports, its first port in
# $first, its process in $many.
many_ports() {
    out=$work/$1.dump
    start "$TOOLS/ports" "$@"
    many=$last
    within 100 eval "[ -s '$out' ]" || return 1
    read -r address count <"$out"
    first=${address#*:}
    ports=$(seq "$first" $((first + count - 1)) | sed "s/^/${address%:*}:/" | paste -sd,)
}
# Waits until the many-port listener $1 has had $2 events, up to 10 s, then
# ends it, which then writes its count of overruns.
end_many() {
    within 100 eval "[ \"\$(grep -c '^[0-9]* ' '$work/$1.dump')\" -ge $2 ]"
    kill "$many"
    wait "$many"
}
# Waits up to 10 s for the file $1 to have grown by $2 bytes past $3.
until_grown() {
    within 100 eval "[ \$((\$(stat -c %s '$1') - $3)) -ge $2 ]"
}

if wanted serial-interface; then
    # A MIDI interface's port (snd-seq-midi) keeps its device open only while
    # subscribed: when the player's subscription goes, the silence must still
    # reach the wire, whole and in order, by the command's end.
    serial=$(port_of 'Serial MIDI')
    if [ -z "$serial" ]; then
        problem "no serial MIDI interface: $(cat /proc/asound/cards)"
    else
        play $operator "$work/note.mid" "$serial"
        mark=$(stat -c %s "$rig/wire")
        stop
        # The UART's bytes reach the host's file as the driver sends them.
        until_grown "$rig/wire" 144 "$mark"
        # The MIDI bytes: the interface's port selection is its own.
        got=$(bytes "$rig/wire" "$mark" | awk '$0 == "f5" { getline; if ($0 == "01") next; print "f5" } { print }')
        [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
        [ "$got" = "$silence_bytes" ] ||
            problem "the wire got $(echo "$got" | grep -c .) bytes after the stop: $(echo "$got" | head -n 12 | tr '\n' ' ')..."
        grep -q . "$rig/wire" || problem "the wire never got the player's note"
        figure "serial-interface: the stop took $took_ms ms"
    fi
    end_case serial-interface
fi

if wanted virtual-port; then
    # A virtual MIDI card's port, whose raw MIDI device a program reads.
    virtual=$(port_of 'Virtual Raw MIDI')
    card=$(sed -n 's/^ *\([0-9]*\) \[VirMIDI.*/\1/p' /proc/asound/cards)
    if [ -z "$virtual" ] || [ -z "$card" ]; then
        problem "no virtual MIDI card: $(cat /proc/asound/cards)"
    else
        out=$work/virmidi.raw
        start cat "/dev/snd/midiC${card}D0"
        play $operator "$work/note.mid" "$virtual"
        mark=$(stat -c %s "$work/virmidi.raw")
        stop
        until_grown "$work/virmidi.raw" 144 "$mark"
        got=$(bytes "$work/virmidi.raw" "$mark")
        [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
        [ "$got" = "$silence_bytes" ] ||
            problem "the reader got $(echo "$got" | grep -c .) bytes after the stop: $(echo "$got" | head -n 12 | tr '\n' ' ')..."
    fi
    end_case virtual-port
fi

if wanted many-ports; then
    # One client of 12 ports, as a synth of many ports has, fed by one
    # player: 576 events, more than the 200 that its input pool holds at a
    # time, to a client that takes 0.2 ms over each, as a synth does.
    many_ports twelve 12 200 || problem "no many-port listener"
    play $operator "$work/note.mid" "$ports"
    stop
    end_many twelve 576
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    for port in $(seq "$first" $((first + 11))); do
        [ "$(port_controls twelve "$port")" = "$silence" ] ||
            problem "port $port got $(port_controls twelve "$port" | wc -l) events"
    done
    grep -qx 'overruns 0' "$work/twelve.dump" || problem "the listener $(tail -n 1 "$work/twelve.dump")"
    figure "many-ports: the stop, with 12 ports to silence, took $took_ms ms"
    end_case many-ports
fi

if wanted past-any-count; then
    # More ports than a fixed count would hold: 130, the last as silent as
    # the first, to a client that reads as fast as it can and has room for
    # 2000 events (the kernel's most), so that what this case tries is the
    # count; many-ports tries the pace of a client with the default 200.
    many_ports wide 130 0 2000 || problem "no many-port listener"
    play $operator "$work/note.mid" "$ports"
    stop
    end_many wide 6240
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    short=
    for port in $(seq "$first" $((first + 129))); do
        [ "$(port_controls wide "$port")" = "$silence" ] || short="$short $port"
    done
    [ -z "$short" ] || problem "ports without their 48 events:$(echo $short | cut -c 1-200)"
    figure "past-any-count: the stop, with 130 ports to silence, took $took_ms ms"
    end_case past-any-count
fi

if wanted loop; then
    # A loop that starts the player again: the music plays on, so the show
    # has not stopped.
    listener looped && looped=$address
    before=$(players)
    out=$work/loop.log
    start setpriv --reuid=$operator --regid=$operator --clear-groups \
        sh -c 'while :; do aplaymidi -p "$0" "$1"; done' "$looped" "$work/note.mid"
    loop=$last
    within 100 eval '[ "$(players)" -gt "$before" ]' || problem "the loop's player did not start"
    sleep 0.3
    stop
    kill "$loop"
    wait "$loop" 2>/dev/null
    within 100 eval '! killall -q aplaymidi'
    [ "$status" -eq 1 ] || problem "status $status, not 1 ($(cat "$work/stderr"))"
    figure "loop: the stop took $took_ms ms"
    end_case loop
fi

if wanted slow-player; then
    # A player that goes only 0.4 s after the command starts (stopped, then
    # continued: SIGTERM, pending, ends it then) is waited for, and its
    # port silenced once it has gone.
    listener slow && slow=$address
    play $operator "$work/note.mid" "$slow"
    kill -STOP "$player"
    # stop() starts the command 0.5 s from now.
    (sleep 0.9 && kill -CONT "$player") &
    continued=$!
    stop
    wait "$continued"
    sleep 0.2
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    [ "$(controls slow)" = "$silence" ] || problem "the port got: $(controls slow | tr '\n' ',')"
    ! kill -0 "$player" 2>/dev/null || problem "the player runs on"
    figure "slow-player: the stop took $took_ms ms"
    end_case slow-player
fi

if wanted stopped-player; then
    # A player stopped for good: the show may go on at its first SIGCONT,
    # so the status is 1, but its port is silenced all the same.
    listener stopped && stopped=$address
    play $operator "$work/note.mid" "$stopped"
    stopped_player=$player
    kill -STOP "$stopped_player"
    stop
    sleep 0.2
    [ "$status" -eq 1 ] || problem "status $status, not 1 ($(cat "$work/stderr"))"
    [ "$(controls stopped)" = "$silence" ] || problem "the port got: $(controls stopped | tr '\n' ',')"
    kill -CONT "$stopped_player"
    end_case stopped-player
fi

if wanted shared-port; then
    # One port fed by the operator's player, which ends, and by another
    # user's, started after, which plays on: the port is left alone.
    listener shared && shared=$address
    play $operator "$work/note.mid" "$shared"
    play $other "$work/note.mid" "$shared"
    theirs_player=$player
    stop
    sleep 0.2
    [ "$status" -eq 1 ] || problem "status $status, not 1 ($(cat "$work/stderr"))"
    [ -z "$(controls shared)" ] || problem "the shared port got: $(controls shared | tr '\n' ',')"
    kill -0 "$theirs_player" 2>/dev/null || problem "the other user's player has gone"
    end_case shared-port
fi

if wanted two-into-one; then
    # Two players into one port, both ended: the port gets the silence once.
    listener one && one=$address
    play $operator "$work/note.mid" "$one"
    play $operator "$work/note.mid" "$one"
    stop
    sleep 0.2
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    [ "$(controls one)" = "$silence" ] || problem "the port got $(controls one | wc -l) events"
    end_case two-into-one
fi

# What started the player, and whether it goes on after the stop: a script
# that plays on may start a player at any time, so the show has not
# stopped; one that ends with its player leaves it stopped. Each is run as
# the operator, with its player's port silenced either way.
# The shell script $1, run as the operator in the background with the
# arguments that follow, playing to a listener named after it; its process
# in $script. Waits until its player is connected.
script_plays() {
    listener "$1" && script_port=$address
    name=$1 body=$2
    shift 2
    before=$(players)
    out=$work/$name.log
    start setpriv --reuid=$operator --regid=$operator --clear-groups sh -c "$body" "$script_port" "$@"
    script=$last
    within 100 eval '[ "$(players)" -gt "$before" ]' || problem "the script's player did not start"
    sleep 0.3
}
# Ends the script $script and every player that it left.
end_script() {
    kill "$script" 2>/dev/null
    wait "$script" 2>/dev/null
    within 100 eval '! killall -q aplaymidi'
}

if wanted loop-pause; then
    # A loop that pauses before it plays again: at the end of the command it
    # may not have started the next player yet, and a pause of 2 s outlasts
    # any watch for one.
    for pause in 0.2 2; do
        script_plays "paused$pause" 'while :; do aplaymidi -p "$0" "$1"; sleep "$2"; done' \
            "$work/note.mid" "$pause"
        stop
        [ "$status" -eq 1 ] || problem "pause $pause: status $status, not 1 ($(cat "$work/stderr"))"
        [ "$(controls "paused$pause")" = "$silence" ] ||
            problem "pause $pause: the port got: $(controls "paused$pause" | tr '\n' ',')"
        end_script
        figure "loop-pause: with a pause of $pause s, the stop took $took_ms ms"
    done
    end_case loop-pause
fi

if wanted file-list; then
    # Three long files played in turn: the kill ends the first, and the
    # script goes on to the next.
    script_plays listed 'for file in "$@"; do aplaymidi -p "$0" "$file"; done' \
        "$work/note.mid" "$work/note.mid" "$work/note.mid"
    stop
    [ "$status" -eq 1 ] || problem "status $status, not 1 ($(cat "$work/stderr"))"
    end_script
    figure "file-list: the stop took $took_ms ms"
    end_case file-list
fi

if wanted loop-that-ends; then
    # The README's loop, which ends once its player has been ended by a
    # signal: the show stays stopped.
    script_plays ending 'while :; do
            for song in "$@"; do
                aplaymidi -p "$0" "$song"
                [ $? -lt 128 ] || exit 0
            done
        done' "$work/note.mid" "$work/held.mid"
    stop
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    [ "$(controls ending)" = "$silence" ] || problem "the port got: $(controls ending | tr '\n' ',')"
    ! kill -0 "$script" 2>/dev/null || problem "the loop runs on"
    end_script
    end_case loop-that-ends
fi

if wanted plays-once; then
    # A script that plays one file, says so with a builtin and ends: it ends
    # with its player, and the show stays stopped.
    script_plays once 'aplaymidi -p "$0" "$1"; echo ended >"$2"' "$work/note.mid" "$work/once.ended"
    stop
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    [ "$(controls once)" = "$silence" ] || problem "the port got: $(controls once | tr '\n' ',')"
    [ "$(cat "$work/once.ended" 2>/dev/null)" = ended ] || problem "the script did not go on to its end"
    ! kill -0 "$script" 2>/dev/null || problem "the script runs on"
    figure "plays-once: the stop took $took_ms ms"
    end_case plays-once
fi

if wanted wrapped-loop; then
    # A loop that plays through timeout, which ends with its player, and
    # pauses before the next: the loop behind it starts another.
    script_plays wrapped 'while :; do timeout 3600 aplaymidi -p "$0" "$1"; sleep 2; done' "$work/note.mid"
    stop
    [ "$status" -eq 1 ] || problem "status $status, not 1 ($(cat "$work/stderr"))"
    [ "$(controls wrapped)" = "$silence" ] || problem "the port got: $(controls wrapped | tr '\n' ',')"
    end_script
    figure "wrapped-loop: the stop took $took_ms ms"
    end_case wrapped-loop
fi

if wanted own-sessions; then
    # A program at a terminal that plays a list, each player in a session of
    # its own, 2 s apart: no interactive shell, whose jobs share its
    # session, and it goes on to the next after any watch for one.
    listener sessions && sessions=$address
    printf '#!/bin/sh\nfor song in "$2" "$2" "$2"; do setsid aplaymidi -p "$1" "$song"; sleep 2; done\n' >"$work/list.sh"
    rm -f "$work/list-keys"
    mkfifo -m 0666 "$work/list-keys"
    before=$(players)
    out=$work/list.log
    start setpriv --reuid=$operator --regid=$operator --clear-groups \
        sh -c 'exec script -qfec "sh $1 $2 $3" /dev/null <"$0"' "$work/list-keys" "$work/list.sh" "$sessions" "$work/note.mid"
    lister=$last
    exec 7>"$work/list-keys"
    within 100 eval '[ "$(players)" -gt "$before" ]' || problem "the list's player did not start: $(cat "$out")"
    sleep 0.3
    stop
    [ "$status" -eq 1 ] || problem "status $status, not 1 ($(cat "$work/stderr"))"
    [ "$(controls sessions)" = "$silence" ] || problem "the port got: $(controls sessions | tr '\n' ',')"
    exec 7>&-
    pkill -f "$work/list.sh"
    kill "$lister" 2>/dev/null
    within 100 eval '! killall -q aplaymidi'
    figure "own-sessions: the stop took $took_ms ms"
    end_case own-sessions
fi

if wanted interactive; then
    # An operator at a terminal: the interactive shell runs the player as a
    # job of its own, and prompts again after the stop. It starts no player
    # by itself, so the show has stopped.
    listener typed && typed=$address
    rm -f "$work/keys"
    mkfifo -m 0666 "$work/keys"
    before=$(players)
    out=$work/terminal.log
    start setpriv --reuid=$operator --regid=$operator --clear-groups \
        sh -c 'exec script -qfec "bash --norc --noprofile -i" /dev/null <"$0"' "$work/keys"
    terminal=$last
    exec 7>"$work/keys"
    echo "aplaymidi -p $typed $work/note.mid" >&7
    within 100 eval '[ "$(players)" -gt "$before" ]' || problem "the typed player did not start: $(cat "$out")"
    sleep 0.3
    stop
    sleep 0.2
    [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
    [ "$(controls typed)" = "$silence" ] || problem "the port got: $(controls typed | tr '\n' ',')"
    kill -0 "$terminal" 2>/dev/null || problem "the terminal has gone: $(cat "$out")"
    echo exit >&7
    exec 7>&-
    figure "interactive: the stop took $took_ms ms"
    end_case interactive
fi

if wanted midi-through; then
    # Midi Through (snd-seq-dummy), a kernel client without an input pool,
    # passes each event on at once: its 8 ports, fed by one player, each
    # into a port of one client that takes 0.2 ms over each event and has
    # the default pool of 200. 384 events, and each port's 48 in order.
    through=$(aconnect -o | sed -n "s/^client \([0-9]*\): 'Midi Through'.*/\1/p")
    if [ -z "$through" ]; then
        problem "no Midi Through: $(aconnect -o)"
    elif many_ports behind 8 200; then
        set --
        for i in $(seq 0 7); do
            aconnect "$through:$i" "${address%:*}:$((first + i))" || problem "aconnect $through:$i"
            # aplaymidi plays a track to the port that its port meta event names.
            set -- "$@" "00 FF 21 01 0$i 00 9$i 3C 64 $end_of_track"
        done
        midi_tracks "$work/eight.mid" "$@"
        play $operator "$work/eight.mid" "$(seq 0 7 | sed "s/^/$through:/" | paste -sd,)"
        stop
        end_many behind 384
        [ "$status" -eq 0 ] || problem "status $status, not 0 ($(cat "$work/stderr"))"
        for i in $(seq 0 7); do
            [ "$(port_controls behind $((first + i)))" = "$silence" ] ||
                problem "through port $i got $(port_controls behind $((first + i)) | wc -l) events"
        done
        grep -qx 'overruns 0' "$work/behind.dump" || problem "the listener $(tail -n 1 "$work/behind.dump")"
        figure "midi-through: the stop, with 8 ports of Midi Through to silence, took $took_ms ms"
    else
        problem "no many-port listener"
    fi
    end_case midi-through
fi
