#!/bin/sh
# The GPIO watcher's side of gpiomon: which edges are presses, and what it
# says when the line cannot be watched or gpiomon ends, against stand-ins
# for the gpiod tools that play a table of edges and end as told. It runs
# in a mount namespace of its own with a /dev of its own that has a chip
# (a plain file), so that nothing of the machine's /dev changes: as root,
# or as root of a user namespace of its own. The real gpiomon on a
# simulated chip is the rig's (tests/rig/gpio-cases.sh).
# usage: tests/desktop/gpio-button.sh TREE
set -eu
export LC_ALL=C
. "$(dirname "$0")/../checks.sh"
as_root "$@"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# The watcher, with a stop button that counts its presses.
sed "s|@STOP_BUTTON_WORD@|$work/bin/press|" "$1/src/gpio-button.in" >"$work/gpio-button"
printf '#!/bin/sh\necho press >>"%s/presses"\n' "$work" >"$work/bin/press"
# The stand-ins, told by the case: V (1 or 2), LINE (found, missing or
# used), EDGES (a file of gpiomon's lines), END (what gpiomon says at its
# end, or "hold" to wait for a signal).
cat >"$work/bin/gpiomon" <<'EOF'
#!/bin/sh
[ "$1" != --version ] || { echo "gpiomon (libgpiod) v$V.0"; exit 0; }
echo "$*" >"$WORK/gpiomon.args"
out=$(readlink "/proc/$$/fd/1")
echo "$out" >"$WORK/gpiomon.out"
cat "$WORK/edges"
[ "$END" != hold ] || { echo $$ >"$WORK/gpiomon.pid"; exec sleep 600; }
echo "gpiomon: $END" >&2
exit 1
EOF
cat >"$work/bin/gpiofind" <<'EOF'
#!/bin/sh
[ "$LINE" != missing ] || exit 1
echo "gpiochip3 17"
EOF
cat >"$work/bin/gpioinfo" <<'EOF'
#!/bin/sh
[ "$LINE" != missing ] || { echo "gpioinfo: cannot find line '$1'" >&2; exit 1; }
if [ "$V" = 1 ]; then
    consumer=unused
    [ "$LINE" != used ] || consumer='"gpio-key"'
    printf 'gpiochip3 - 28 lines:\n\tline  16:  unnamed  unused  input  active-high\n'
    printf '\tline  17:  "GPIO17"  %s  input  active-high\n' "$consumer"
else
    consumer=
    [ "$LINE" != used ] || consumer=' consumer="gpio-key"'
    printf 'gpiochip3 17\t"GPIO17"\tinput%s\n' "$consumer"
fi
EOF
chmod 0755 "$work/gpio-button" "$work/bin/"*

# Starts the watcher on GPIO17, with the case's V, LINE and END, and the
# edges $1 (gpiomon's lines, each ended by a comma). Its presses run in the
# background, and may outlive it: each holds the FIFO "held" open, which
# the watcher passes on as its descriptor 9, so $reader ends once all have.
mkfifo "$work/held"
mkdir "$work/tmp" "$work/unit" "$work/user"
start() {
    printf '%s' "$1" | tr ',' '\n' >"$work/edges"
    : >"$work/presses"
    cat "$work/held" >/dev/null &
    reader=$!
    V=$V LINE=$LINE END=$END WORK=$work PATH="$work/bin:$PATH" TMPDIR=$work/tmp \
        RUNTIME_DIRECTORY=${R:-} XDG_RUNTIME_DIR=${X:-} 9>"$work/held" \
        unshare --mount --propagation private sh -euc '
        : >"$1/null" && mount --bind /dev/null "$1/null"
        # Not the world-writable default of tmpfs, where protected_regular
        # would keep the root of a user namespace from writing to /dev/null.
        mount -t tmpfs -o mode=0755 tmpfs /dev
        : >/dev/null && mount --bind "$1/null" /dev/null
        : >/dev/gpiochip3 && chmod 0660 /dev/gpiochip3
        exec "$1/gpio-button" GPIO17' watch "$work" >"$work/said" 2>&1 &
    watcher=$!
}
# Runs it to its end: its status, its messages and its presses in $status,
# $said and $presses.
watch() {
    start "$1"
    status=0
    wait $watcher || status=$?
    wait $reader
    said=$(cat "$work/said")
    presses=$(wc -l <"$work/presses")
}

# Edges as libgpiod 1's gpiomon gives them, "TYPE SECONDS NANOSECONDS", 0 a
# fall and 1 a rise; the type is the level that the kernel read when it got
# to the edge, so among bouncing contacts it may be wrong. A burst is edges
# less than 50 ms apart, and a press where the line rested high before it,
# as it does when the watcher starts; each row says what its bursts come to.
V=1 LINE=found END="error waiting for events: No such device"
while read -r what wanted edges; do
    watch "$edges"
    [ "$presses" = "$wanted" ] || fail "$what: $presses presses, not $wanted: $said"
done <<EOF
a-press 1 0 100 0,1 100 100000000,
held-for-seconds 1 0 100 0,1 103 0,
bouncing-as-it-closes-and-opens 1 0 100 0,1 100 1000000,0 100 2000000,1 102 0,0 102 1000000,1 102 2000000,
bounces-with-wrong-levels 2 1 100 0,1 100 1000000,0 100 2000000,0 102 0,0 102 1000000,1 102 2000000,0 105 0,1 105 200000000,
three-presses 3 0 100 0,1 100 100000000,0 100 400000000,1 100 500000000,0 100 800000000,1 100 900000000,
edges-49-ms-apart 1 0 100 0,1 100 049000000,0 100 098000000,1 100 147000000,
edges-50-ms-apart 2 0 100 0,1 100 050000000,0 100 100000000,1 100 150000000,
across-a-second 1 0 100 990000000,1 101 010000000,0 101 020000000,1 101 500000000,
first-edge-read-as-a-rise 1 1 100 0,
a-rise-after-a-press 1 0 100 0,1 101 0,
EOF
args=$(cat "$work/gpiomon.args")
case $args in *--bias=pull-up*gpiochip3\ 17) ;; *) fail "libgpiod 1's gpiomon, pulled up, on the line: $args" ;; esac
case $args in *--falling-edge* | *--rising-edge*) fail "libgpiod 1's gpiomon is not asked for both edges: $args" ;; esac

# Its FIFO to gpiomon: in the unit's runtime directory, else the user's,
# else TMPDIR; a runtime directory that is not there is passed over.
while read -r what R X wanted; do
    [ "$R" != - ] || R=
    [ "$X" != - ] || X=
    watch "0 100 0,1 100 100000000,"
    case $(cat "$work/gpiomon.out") in
    "$work/$wanted"/gpio-button.*/events) ;;
    *) fail "$what: the FIFO is $(cat "$work/gpiomon.out"), not in $work/$wanted" ;;
    esac
done <<EOF
the-unit-s $work/unit $work/user unit
the-user-s - $work/user user
neither - - tmp
a-missing-one $work/gone $work/user user
EOF
R= X=

# libgpiod 2's kernel debounce reports a fall once it has held: each line
# is a press.
V=2
watch "100.000000001,100.400000000,101.5,"
[ "$presses" = 3 ] || fail "libgpiod 2: $presses presses for 3 lines: $said"
args=$(cat "$work/gpiomon.args")
case $args in *--edges=falling*--debounce-period=50ms*GPIO17) ;; *) fail "libgpiod 2's gpiomon does not debounce falls: $args" ;; esac

# What it says where it cannot watch, or gpiomon ends; "waiting for
# presses" only where it did wait.
while IFS='|' read -r what V LINE waits end expected; do
    END=$end
    watch ""
    [ "$status" = 1 ] || fail "$what: status $status: $said"
    case $said in *"$expected"*) ;; *) fail "$what: not \"$expected\": $said" ;; esac
    case $waits:$said in
    yes:*"waiting for presses on GPIO17 (gpiochip3)"* | no:*) ;;
    *) fail "$what: no word of waiting: $said" ;;
    esac
    case $waits:$said in no:*"waiting for presses"*) fail "$what: waiting before the failure: $said" ;; esac
done <<'EOF'
missing-1|1|missing|no|-|no GPIO line is named GPIO17
missing-2|2|missing|no|-|no GPIO line is named GPIO17
used-1|1|used|no|-|GPIO17 is held by another program
used-2|2|used|no|-|GPIO17 is held by another program
chip-gone-1|1|found|yes|error waiting for events: No such device|the GPIO chip gpiochip3 went away: gpiomon: error waiting for events: No such device
chip-gone-2|2|found|yes|error reading edge events: No such device|the GPIO chip gpiochip3 went away
busy-at-start|1|found|yes|error requesting lines: Device or resource busy|GPIO17 is held by another program
other-end|2|found|yes|out of memory|gpiomon ended: gpiomon: out of memory
EOF

# Stopped (SIGTERM), it ends gpiomon too, with 143, which its unit takes
# for success.
V=1 LINE=found END=hold
rm -f "$work/gpiomon.pid"
start "0 100 0,"
for _ in $(seq 300); do
    [ ! -s "$work/gpiomon.pid" ] || [ ! -s "$work/presses" ] || break
    sleep 0.1
done
[ -s "$work/presses" ] || fail "no press before the stop: $(cat "$work/said")"
kill -TERM $watcher
status=0
wait $watcher || status=$?
[ $status = 143 ] || fail "status $status after SIGTERM: $(cat "$work/said")"
monitor=$(cat "$work/gpiomon.pid")
for _ in $(seq 50); do kill -0 "$monitor" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$monitor" 2>/dev/null || fail "gpiomon still runs after the watcher's SIGTERM"
echo "gpio-button ok"
