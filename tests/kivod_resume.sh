# A call cut inside page 2 is resumed from page 2: the far end hangs up in
# the second page of a three-page letter; the retry sends pages 2 and 3
# only, and the two calls together gave the far end each page once.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_kivosend_job
make_config "RetryFailed 1"
# Page 2 long enough (a full page of text) to be cut in its data.
{ cat "$source_dir/tests/fixtures/kivoline/page.txt"; printf '\f'; for i in $(seq 40); do
    echo "Line $i of the second page, long enough to take the line for a while"; done; printf '\fThird page\n'; } > "$tmp/letter.txt"
start_line modem --receive "$tmp/rx-%d.tif" --outcome hangup-in-page,answer --cut-page 2
start_kivod -l "$tmp/modem"
job=$("$kivoq" send "$tmp/letter.txt" 5551234) || fail "kivoq send"
timeout 150 "$kivoq" wait "$job" > "$tmp/wait.out" || fail "kivoq wait: $(cat "$tmp/wait.out")"
"$kivoq" show "$job" > "$tmp/show.out"
grep -q "done 3/3 pages, 2 tries, 2 dials" "$tmp/show.out" || fail "show: $(cat "$tmp/show.out")"
grep -q "attempt 1: .* from page 1, 1 page confirmed, failed" "$tmp/show.out" || fail "first call: $(cat "$tmp/show.out")"
grep -q "attempt 2: .* from page 2, 2 pages confirmed, delivered" "$tmp/show.out" || fail "second call: $(cat "$tmp/show.out")"
grep -q "hangs up during the page" "$tmp/modem.log" || fail "the far end did not cut the call in a page"
pages=$KIVO_STATE/jobs/$job
same_pages "$tmp/rx-1.tif" "$pages/p001.fax"
same_pages "$tmp/rx-2.tif" "$pages/p002.fax" "$pages/p003.fax"
stop_kivod
echo PASS
