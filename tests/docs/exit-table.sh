#!/bin/sh
# The exit status is told twice: in the README's table, for users, one
# sentence a status, and in the man page's EXIT STATUS, the reference, which
# holds every rule. Both must give the same statuses, in the same order, and
# each man page entry must begin with the README's words for it, once
# markup is removed.
# Usage: exit-table.sh README.md stopDORV.1.in
set -eu
export LC_ALL=C
. "${0%/*}/../checks.sh"
readme=$1 page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "| status | when |" rows of the table under "## Exit status".
awk -F ' [|] ' '
    /^## / { on = ($0 == "## Exit status") ; next }
    on && /^[|] / && !/^[|] status [|]/ {
        status = substr($1, 3); text = $2; sub(/ [|]$/, "", text)
        print status "\t" text
    }' "$readme" | sed 's/`//g; s/\*\([^*]*\)\*/\1/g' >"$work/readme"

# ".TP", a tag line, then the body up to the next request that ends it.
awk '
    function plain(line,   n, words, i, out) {
        if (line ~ /^\.(B|I) /) return substr(line, 4)
        if (line ~ /^\.(BR|IR|RB|RI|BI|IB) /) {
            n = split(substr(line, 5), words, " ")
            out = ""
            for (i = 1; i <= n; i++) out = out words[i]
            return out
        }
        return line
    }
    function flush() { if (tag != "") print tag "\t" body; tag = ""; body = "" }
    /^\.SH / { flush(); on = ($0 == ".SH EXIT STATUS"); next }
    !on { next }
    /^\.TP/ { flush(); want_tag = 1; next }
    /^\.(PP|RS|RE)/ { flush(); next }
    want_tag { tag = plain($0); want_tag = 0; next }
    tag != "" { body = body (body == "" ? "" : " ") plain($0) }
    END { flush() }' "$page" | sed 's/\\f[BIPR]//g; s/\\-/-/g' >"$work/page"

[ -s "$work/readme" ] || fail "no exit status table in $readme"
[ -s "$work/page" ] || fail "no EXIT STATUS entries in $page"
cut -f 1 "$work/readme" >"$work/readme.statuses"
cut -f 1 "$work/page" >"$work/page.statuses"
diff -u --label README.md --label "man page" "$work/readme.statuses" "$work/page.statuses" ||
    fail "the README's exit statuses and the man page's differ"
differ=$(paste "$work/readme" "$work/page" | awk -F '\t' '
    substr($4, 1, length($2)) != $2 {
        print "for status " $1 " the man page does not begin with the README'"'"'s words:\n  README:   " $2 "\n  man page: " $4
    }')
[ -z "$differ" ] || fail "$differ"
echo "exit status: $(wc -l <"$work/readme") rows agree"
