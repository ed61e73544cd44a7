# The tests that a GoogleTest run through CTest skipped, and why, from
# CTest's LastTest.log: "file:line: Skipped", the reason, then
# "[  SKIPPED ] name". A test that more than one entry runs is named once.
# Each line is printed after `prefix` (awk -v prefix=...).
/ Skipped$/ { getline why; next }
/^\[  SKIPPED \] [^ ]+ \(/ && !seen[$4]++ { print prefix $4 ": " why }
/^\[  SKIPPED \] [^ ]+ \(/ { why = "" }
