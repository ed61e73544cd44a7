# The tests that a run through CTest skipped, and why, from CTest's
# LastTest.log. A GoogleTest test: "file:line: Skipped", the reason, then
# "[  SKIPPED ] name"; one that more than one entry runs is named once. A
# script's, through tests/checks.sh: "script: skipped: reason", in the
# output of the test named by "N/M Testing: name". Each line is printed
# after `prefix` (awk -v prefix=...).
/^[0-9]+\/[0-9]+ Testing: / { test = $3; next }
/^[^ ]+: skipped: / { sub(/^[^ ]+: skipped: /, ""); print prefix test ": " $0; next }
/ Skipped$/ { getline why; next }
/^\[  SKIPPED \] [^ ]+ \(/ && !seen[$4]++ { print prefix $4 ": " why }
/^\[  SKIPPED \] [^ ]+ \(/ { why = "" }
