#!/bin/sh
# The stop button's show of several machines: which lines of the list are
# machines, what each machine's result is called, and the button's status,
# with the real pdsh and a stand-in ssh that plays each machine as its name
# says (ok, one, two, off, denied, unknown, slow), and a stand-in stopDORV
# for this machine. The real ssh and stopDORV on three machines are the
# rig's (tests/rig/machines-cases.sh).
# usage: tests/desktop/show-button.sh TREE
set -eu
export LC_ALL=C
. "$(dirname "$0")/../checks.sh"
command -v pdsh >/dev/null || skip "no pdsh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home/.config/stopDORV" "$work/xdg/stopDORV"
sed "s|@STOPDORV_WORD@|$work/stopDORV|" "$1/src/stop-button.in" >"$work/stop-button"
# This machine's stop gives $LOCAL.
cat >"$work/stopDORV" <<'EOF2'
#!/bin/sh
echo "DORV: no process found" >&2
exit "$LOCAL"
EOF2
# The machine is the argument before the command; its options are kept.
cat >"$work/bin/ssh" <<'EOF2'
#!/bin/sh
for host; do [ "$host" = stopDORV ] && break; last=$host; done
echo "$*" >"$WORK/args.$last"
case $last in
ok*) echo "aplaymidi: no process found" >&2 ;;
one) echo "DORV(212): Operation not permitted" >&2; exit 1 ;;
two) exit 2 ;;
off) echo "ssh: connect to host off port 22: No route to host" >&2; exit 255 ;;
denied) echo "show@denied: Permission denied (publickey)." >&2; exit 255 ;;
unknown)
    echo "No ED25519 host key is known for unknown and you have requested strict checking." >&2
    echo "Host key verification failed." >&2
    exit 255
    ;;
slow) exec sleep 60 ;;
esac
EOF2
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"$WORK/log"\n' >"$work/bin/logger"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"$WORK/notify"\n' >"$work/bin/notify-send"
chmod 0755 "$work/stopDORV" "$work/bin/"*
# The tools the button uses, and pdsh where a row has it.
for tool in sed awk timeout date sleep; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done
mkdir "$work/pdsh"
ln -s "$(command -v pdsh)" "$work/pdsh/pdsh"

# row NAME LOCAL LIST STATUS SAID...: the button, whose machine's stop
# gives LOCAL, with the list LIST (lines ended by commas; "-" for none),
# gives STATUS, and its log line and notification say each of SAID. With
# XDG=1 the list is in $XDG_CONFIG_HOME, and ~/.config has one that must
# not be read; with PDSH=no there is no pdsh.
failures=0
row() {
    name=$1 local=$2 list=$3 want=$4
    shift 4
    rm -f "$work"/args.* "$work/log" "$work/notify" "$work"/home/.config/stopDORV/show "$work"/xdg/stopDORV/show
    file=$work/home/.config/stopDORV/show
    if [ "${XDG:-}" = 1 ]; then
        file=$work/xdg/stopDORV/show
        echo off >"$work/home/.config/stopDORV/show"
    fi
    [ "$list" = - ] || printf '%s' "$list" | tr , '\n' >"$file"
    path=$work/bin
    [ "${PDSH:-}" = no ] || path=$path:$work/pdsh
    began=$(date +%s)
    got=0
    env -i PATH="$path" HOME="$work/home" WORK="$work" LOCAL="$local" \
        ${XDG:+XDG_CONFIG_HOME="$work/xdg"} /bin/sh "$work/stop-button" >/dev/null 2>&1 || got=$?
    took=$(($(date +%s) - began))
    said=$(cat "$work/log" 2>/dev/null)
    shown=$(cat "$work/notify" 2>/dev/null)
    wrong=
    [ "$got" = "$want" ] || wrong="status $got, not $want"
    for text; do
        case $said in *"$text"*) ;; *) wrong="$wrong; the log does not say '$text'" ;; esac
        case $shown in *"$text"*) ;; *) wrong="$wrong; the notification does not say '$text'" ;; esac
    done
    # pdsh's bound, and the notification's: no machine holds it up longer.
    [ "$took" -le 20 ] || wrong="$wrong; it took $took s"
    if [ -n "$wrong" ]; then
        echo "FAILED $name: ${wrong#; }; log: $said" >&2
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
}

row no-list 0 - 0 "aplaymidi stopped; no DORV was running"
row comments-only 0 "# the stage,,   ," 0 "aplaymidi stopped; no DORV was running"
row all-stopped 0 "ok,show@ok2," 0 "The show stopped: all 3 machines" \
    "this machine: aplaymidi stopped; no DORV was running" "ok: stopped" "ok2: stopped"
row each-result 0 "ok,one,two,off,denied,unknown" 1 \
    "The show may not have stopped: 5 of 7 machines not stopped" "ok: stopped" \
    "one: may still be playing, or will come back (status 1)" "two: not stopped, status 2" \
    "off: not reachable: ssh: connect to host off port 22: No route to host" \
    "denied: refused: show@denied: Permission denied (publickey)." \
    "unknown: refused: No ED25519 host key is known for unknown"
row slow-machine 0 "slow,ok" 1 "slow: not stopped: no answer within 10 s" "ok: stopped"
row this-machine-not-stopped 1 "ok" 1 "1 of 2 machines not stopped" "this machine: DORV could not be stopped"
row this-machine-status-kept 2 "ok,off" 2 "2 of 3 machines not stopped"
PDSH=no row no-pdsh 0 "ok" 1 "ok: not stopped: pdsh is not installed (apt install pdsh)"
XDG=1 row own-list-first 0 "ok" 0 "The show stopped: all 2 machines"
row wrong-lines 0 "-oProxyCommand=x,a b,ok,  ok  ,@x,x@,a@b@c,host.,-l@h,h_h,ok;id,o..k,show@ok2,-oops" 1 \
    "line 1: '-oProxyCommand=x' is not a host name" "line 2: 'a b' is not" "line 4: ok is named twice" \
    "line 5: '@x' is not" "line 6: 'x@' is not" "line 7: 'a@b@c' is not" "line 8: 'host.' is not" \
    "line 9: '-l@h' is not" "line 10: 'h_h' is not" "line 11: 'ok;id' is not" "line 12: 'o..k' is not" \
    "line 14: '-oops' is not" "ok2: stopped" "and its list has errors"
# Nothing of a wrong line reached ssh, and what did went with the safe
# options, as the user it names.
[ "$(cd "$work" && echo args.*)" = "args.ok args.ok2" ] ||
    { echo "FAILED wrong-lines: ssh was run for $(cd "$work" && echo args.*)" >&2; failures=$((failures + 1)); }
for option in -oConnectTimeout=3 "-o BatchMode=yes" "-o StrictHostKeyChecking=yes" "-o IdentitiesOnly=yes" \
    "-o IdentityFile=~/.ssh/stopdorv" "-lshow ok2 stopDORV"; do
    case $(cat "$work/args.ok2") in
    *"$option"*) ;;
    *) echo "FAILED ssh-options: no '$option' in: $(cat "$work/args.ok2")" >&2; failures=$((failures + 1)) ;;
    esac
done
[ "$failures" -eq 0 ] || fail "$failures failed"
