# efax sends a page through kivoline's modem to the receiving far end; the
# TIFF it writes decodes to the page sent.
. "$2/tests/fixtures/kivoline/common.sh"
make_page
start_kivoline "$tmp/modem" --receive "$tmp/received.tif" --link "$tmp/modem"
efax -d "$tmp/modem" -l "EFAX TEST" -h "" -t 5551234 "$tmp/page.tif" > "$tmp/efax.log" 2>&1 ||
  fail "efax failed to send"
wait_kivoline
[ "$kivoline_status" -eq 0 ] || fail "kivoline exit status $kivoline_status"
case $summary in
  *"pages=1 rate=14400 resolution=fine result=ok t30=0 remote=\"EFAX TEST\""*) ;;
  *) fail "unexpected summary: $summary" ;;
esac
same_page_below_band "$tmp/received.tif"
[ ! -e "$tmp/modem" ] || fail "the link was left behind"
echo PASS
