# What fresh-test tells of each system's tests beside its steps' verdicts;
# sourced by scripts/fresh-test.

# What the tests in autopkgtest's log $1 passed, ran and skipped.
passed_tests() {
    [ -f "$1" ] || return 0
    grep -aE '^[^ ]+ +PASS' "$1" | sort -u | sed 's/^/    autopkgtest: /'
    grep -aE '^(the suite against|skipped: )' "$1" | sort -u | sed 's/^/      /' || true
}

# The sound rig's verdicts and figures in scripts/test of the system at $1,
# each line told as of $2 (SUITE/ARCH), for the summary; each kind is kept
# beside the logs as $3 (the logs' prefix) too.
rig_rows() {
    local results kind
    for kind in results gpio-results gpio-unit-results units-results machines-results; do
        results=$1$tree/build-dev/tests/rig/$kind
        if [ ! -s "$results" ]; then
            echo "$2: no verdicts from the rig ($kind)"
            continue
        fi
        sed "s|^|$2: |" "$results"
        cp "$results" "$3.rig-$kind.txt"
    done
}
