# The far end calls kivoline's modem and sends a page; efax answers and
# receives it unchanged.
. "$2/tests/fixtures/kivoline/common.sh"
make_page
start_kivoline "$tmp/modem" --send "$tmp/page.tif" --ident "FAR END 42" --link "$tmp/modem"
efax -d "$tmp/modem" -r "$tmp/rx" > "$tmp/efax.log" 2>&1 || fail "efax failed to receive"
wait_kivoline
[ "$kivoline_status" -eq 0 ] || fail "kivoline exit status $kivoline_status"
case $summary in
  *"pages=1 rate=14400 resolution=fine result=ok t30=0"*) ;;
  *) fail "unexpected summary: $summary" ;;
esac
grep -q 'remote ID -> *FAR END 42' "$tmp/efax.log" || fail "efax did not see the far end's identifier"
tifftopnm "$tmp/rx.001" > "$tmp/rx.pbm" 2>/dev/null || fail "no page received"
cmp -s "$tmp/rx.pbm" "$tmp/page.pbm" || fail "the received page differs from the page sent"
echo PASS
