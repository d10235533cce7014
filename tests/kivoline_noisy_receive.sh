# A line with white noise at -33 dBm0, about 20 dB below the signal, and no
# error correction: kivoline's far end faxes a dense fine page to kivorec.
# kivorec judges the training check at 14400 bit/s spoilt and answers FTT,
# the far end steps down, and the page that comes through is judged before
# it is answered: confirmed with MCF when clean enough, else refused with
# RTN and sent again. What kivorec wrote is what the far end sent, but for
# the few damaged lines the limits allow.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
make_kivorec_job
for l in $(seq 60); do
  printf '%02d fax line page coding scan run black white modem call receiver sender %d\n' "$l" $((l * 37))
done > "$tmp/dense.txt"
efix -i text -o tiffg3 -r 204x196 -n "$tmp/sent.%d" "$tmp/dense.txt" 2>/dev/null
tifftopnm "$tmp/sent.1" > "$tmp/sent-1.pbm" 2>/dev/null
kivoline_limit=200
start_kivoline "$tmp/modem" --send "$tmp/sent.1" --noise -33 --link "$tmp/modem" ${KIVO_LINE_VERBOSE:-}
kivorec_limit=190
start_kivorec "$tmp/modem" -n -t
wait_kivorec
wait_kivoline
grep -q "^Training...Failed at 14400 bps (.*). FTT$" "$tmp/kivorec.log" || fail "the training check at 14400 bit/s was not refused"
[ "$kivoline_status" -eq 0 ] || fail "kivoline exit status $kivoline_status"
case $summary in
  *"pages=1 rate=14400 "*) fail "the page went at 14400 bit/s: $summary" ;;
  *"pages=1 rate="*" resolution=fine result=ok"*) ;;
  *) fail "unexpected summary: $summary" ;;
esac
[ "$kivorec_status" -eq 1 ] || fail "kivorec exit status $kivorec_status"
grep -q "Last Page Received$" "$tmp/kivorec.log" || fail "no Last Page Received"
grep "refused\|bad lines" "$tmp/kivorec.log" || true
[ -f "$tmp/temp001.tif" ] || fail "no page image"
echo PASS
