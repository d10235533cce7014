# efax, driving kivoline's Class 2 modem, sends a page; the far end's TIFF
# decodes to the page sent.
. "$2/tests/fixtures/kivoline/common.sh"
make_page
start_kivoline "$tmp/modem" --class2 "$tmp/received.tif" --link "$tmp/modem"
efax -d "$tmp/modem" -o2 -h "" -t 5551234 "$tmp/page.tif" > "$tmp/efax.log" 2>&1 ||
  fail "efax failed to send"
wait_kivoline
[ "$kivoline_status" -eq 0 ] || fail "kivoline exit status $kivoline_status"
[[ $summary == *"pages=1 rate=14400 resolution=fine result=ok"* ]] || fail "unexpected summary: $summary"
grep -q 'in class 2$' "$tmp/efax.log" || fail "efax did not use Class 2"
same_page_below_band "$tmp/received.tif"
echo PASS
