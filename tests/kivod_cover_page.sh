# A cover page through kivoq and a kivod whose only port has no modem (no
# call is made): the template beside kivo.cfg filled with the options, the
# sender's full name from the passwd entry unless --from names one, the
# number and the page count; the job has one page more. A value too long is
# refused before anything is sent.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_config
printf 'To {to} at {company}\nFrom {from}\nRe {regarding}\n{pages} pages to {fax}\n{comments}\n' > "$tmp/cover.txt"
start_kivod -l "$tmp/no-modem"
printf 'Dear reader,\n\nthe figures follow.\n' > "$tmp/letter.txt"
pages() { "$kivoq" show "$1" | head -1 | cut -d' ' -f4 | cut -d/ -f2; }

plain=$("$kivoq" send "$tmp/letter.txt" 5550100) || fail "kivoq send without a cover"
[ "$(pages "$plain")" = 1 ] || fail "without a cover: $("$kivoq" show "$plain")"
[ ! -e "$KIVO_STATE/jobs/$plain/c00" ] || fail "a cover page nobody asked for"

job=$("$kivoq" send --to 'Ann {from}' --company Acme --regarding 'Order 42' --comment one --comment two \
  "$tmp/letter.txt" 5550100) || fail "kivoq send with a cover"
[ "$(pages "$job")" = 2 ] || fail "with a cover: $("$kivoq" show "$job")"
name=$(getent passwd "$(id -u)" | cut -d: -f5 | cut -d, -f1)
[ -n "$name" ] || name=$(id -un)
printf 'To Ann {from} at Acme\nFrom %s\nRe Order 42\n2 pages to 5550100\none\ntwo\n' "$name" > "$tmp/want"
cmp -s "$tmp/want" "$KIVO_STATE/jobs/$job/c00" || fail "the cover's text: $(cat "$KIVO_STATE/jobs/$job/c00")"

job=$("$kivoq" send --cover --from Bo "$tmp/letter.txt" 5550100) || fail "kivoq send --cover"
printf 'To  at \nFrom Bo\nRe \n2 pages to 5550100\n' > "$tmp/want"
cmp -s "$tmp/want" "$KIVO_STATE/jobs/$job/c00" || fail "--cover alone: $(cat "$KIVO_STATE/jobs/$job/c00")"

status=0
"$kivoq" send --regarding "$(head -c 201 /dev/zero | tr '\0' x)" "$tmp/letter.txt" 5550100 2> "$tmp/err" || status=$?
[ "$status" -eq 2 ] || fail "a value too long: status $status"
grep -q -- '--regarding takes at most 200 bytes' "$tmp/err" || fail "$(cat "$tmp/err")"
stop_kivod
echo PASS
