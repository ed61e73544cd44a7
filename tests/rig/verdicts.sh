# Sourced first by each of the rig's case scripts, in the rig's machine,
# with $rig set to the rig's directory there (/tmp/rig, or /mnt/rig where
# the machine boots systemd) and $part to what the script's figures are
# named under (none for the sound cases, whose figures each name their
# case): the rig's environment, an empty results file, tests/checks.sh,
# and each case's verdict, one line a case in $rig/results, "ok NAME" or
# "FAILED NAME: why", with its time in $rig/times (run.sh prints both).
set -u
. "$rig/env"
export LC_ALL=C PATH=/usr/sbin:/usr/bin:/sbin:/bin
results=$rig/results
: >"$results"
. "${0%/*}/../checks.sh"

# problem WHY: notes what is wrong with the case under way, which goes on.
case_problems=
problem() {
    case_problems="${case_problems:+$case_problems; }$*"
}
# verdict NAME: the case's verdict, from the problems noted since the last.
verdict() {
    if [ -z "$case_problems" ]; then
        passed "$1"
    else
        failed "$1" "$case_problems"
    fi
    case_problems=
}
# passed NAME, failed NAME WHY: a verdict given outright.
passed() {
    timed "$1"
    echo "ok $1" >>"$results"
}
failed() {
    timed "$1"
    echo "FAILED $1: $2" >>"$results"
}
# Each verdict's time from the one before, in ms: what each case costs.
case_began=$(date +%s%N)
timed() {
    now=$(date +%s%N)
    echo "$1 $(((now - case_began) / 1000000))" >>"$rig/times"
    case_began=$now
}
# figure TEXT: a measure that the rig prints beside the verdicts.
figure() {
    echo "rig: ${part:+$part: }$*" >>"$rig/figures"
}
# wanted NAME: whether the environment's CASES names the case, or all.
wanted() {
    [ "$CASES" = all ] || case " $CASES " in *" $1 "*) ;; *) return 1 ;; esac
}
