# Two modems joined back to back, with some line noise: efax on A faxes efax
# on B.
. "$2/tests/fixtures/kivoline/common.sh"
make_page
start_kivoline "$tmp/modem-b" --pair --noise -55 --link "$tmp/modem-a" --link-b "$tmp/modem-b"
efax -d "$tmp/modem-b" -r "$tmp/rx" > "$tmp/efax-b.log" 2>&1 &
receiver=$!
sleep 1
efax -d "$tmp/modem-a" -l "EFAX A" -h "" -t 5551234 "$tmp/page.tif" > "$tmp/efax-a.log" 2>&1 ||
  fail "efax on A failed to send"
wait "$receiver" || fail "efax on B failed to receive"
wait_kivoline
[ "$kivoline_status" -eq 0 ] || fail "kivoline exit status $kivoline_status"
grep -q 'remote ID -> *EFAX A' "$tmp/efax-b.log" || fail "B did not see A's identifier"
same_page_below_band "$tmp/rx.001"
echo PASS
