# A number that never answers is dialled MaxDials times, RetryNoAnswer
# seconds apart, and then given up: kivoq wait ends with status 1.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_config "RetryNoAnswer 1" "MaxDials 2"
tiny_page "$tmp/page.fax" "never answered"
start_line modem --receive "$tmp/rx-%d.tif" --outcome no-answer
start_kivod -l "$tmp/modem"
job=$("$kivoq" send -f "$tmp/page.fax" 5550000) || fail "kivoq send"
status=0
timeout 150 "$kivoq" wait "$job" > "$tmp/wait.out" || status=$?
[ "$status" -eq 1 ] || fail "kivoq wait status $status: $(cat "$tmp/wait.out")"
"$kivoq" show "$job" > "$tmp/show.out"
grep -q "failed 0/1 pages, 0 tries, 2 dials" "$tmp/show.out" || fail "show: $(cat "$tmp/show.out")"
[ "$(grep -c 'no-answer' "$tmp/show.out")" -eq 2 ] || fail "not two unanswered calls: $(cat "$tmp/show.out")"
[ "$(grep -c 'dialling "5550000"' "$tmp/modem.log")" -eq 2 ] || fail "kivoline did not see two dials"
stop_kivod
echo PASS
