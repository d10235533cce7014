# efax on modem A of `kivoline --pair` faxes three pages to kivorec on
# modem B; kivorec decodes every page equal pel for pel to the page sent.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
make_kivorec_job
make_document fine
start_kivoline "$tmp/modem-b" --pair --link "$tmp/modem-a" --link-b "$tmp/modem-b"
# efax dials first; kivorec -n answers the ringing line at once.
efax -d "$tmp/modem-a" -l "EFAX A" -h "" -t 5551234 "$tmp/sent.1" "$tmp/sent.2" "$tmp/sent.3" \
  > "$tmp/efax.log" 2>&1 &
sender=$!
sleep 1
start_kivorec "$tmp/modem-b" -n -t
wait "$sender" || fail "efax failed to send"
wait_kivorec
wait_kivoline
[ "$kivorec_status" -eq 3 ] || fail "kivorec exit status $kivorec_status"
grep -q "Linked to remote FAX  *EFAX A$" "$tmp/kivorec.log" || fail "kivorec did not see efax's identifier"
grep -q "Last Page Received$" "$tmp/kivorec.log" || fail "no Last Page Received"
# efax draws a header band of 20 rows above each page.
check_received_pages 20 "$tmp"/sent-1.pbm "$tmp"/sent-2.pbm "$tmp"/sent-3.pbm
echo PASS
