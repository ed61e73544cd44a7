# What fresh-test tells of each system's tests beside its steps' verdicts;
# sourced by scripts/fresh-test, in whose variables ($logs, $name, $root,
# $suite, $arch, the rig array) it works.

# What the tests of autopkgtest's step $1 passed, ran and skipped.
passed_tests() {
    [ -f "$logs/$name.$1.log" ] || return 0
    grep -aE '^[^ ]+ +PASS' "$logs/$name.$1.log" | sort -u | sed 's/^/    autopkgtest: /'
    grep -aE '^(the suite against|skipped: )' "$logs/$name.$1.log" | sort -u | sed 's/^/      /' || true
}

# The sound rig's verdicts and figures in scripts/test of the system at
# $root, for the summary; kept in its log too.
rig_rows() {
    local results line kind
    for kind in results gpio-results gpio-unit-results units-results; do
        results=$root$tree/build-dev/tests/rig/$kind
        if [ ! -s "$results" ]; then
            rig+=("$suite/$arch: no verdicts from the rig ($kind)")
            continue
        fi
        while read -r line; do
            rig+=("$suite/$arch: $line")
        done <"$results"
        cp "$results" "$logs/$name.rig-$kind.txt"
    done
}
