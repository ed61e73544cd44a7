# Sourced by the rig's cases: writes MIDI files, with the shell's printf.

# Writes the MIDI file $1 whose tracks are the rest of the arguments, 96
# ticks to the quarter note at the default 120 beats a minute (192 ticks a
# second): each track a string of its events in hex, each a delta time and
# its bytes. One track makes a file of format 0; more, of format 1.
midi_tracks() {
    file=$1
    shift
    {
        printf 'MThd'
        bytes_of 0 0 0 6 0 $(($# > 1)) 0 $# 0 96
        for track in "$@"; do
            length=$(echo $track | wc -w)
            printf 'MTrk'
            bytes_of $((length >> 24 & 255)) $((length >> 16 & 255)) $((length >> 8 & 255)) $((length & 255))
            for b in $track; do
                bytes_of $((0x$b))
            done
        done
    } >"$file"
}
# Writes each argument, a number, as a byte.
bytes_of() {
    for b in "$@"; do
        printf "\\$(printf %03o "$b")"
    done
}
# The MIDI file $1 of one track, whose events are the rest of the arguments.
midi() {
    file=$1
    shift
    midi_tracks "$file" "$*"
}
# 60 s after the start, the end of the track: the players play on until the
# stop.
end_of_track="DA 00 FF 2F 00"
