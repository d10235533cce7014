# kivosend on modem A of `kivoline --pair` faxes its three pages to kivorec
# on modem B: each page kivorec decodes equals kivosend's page file; both
# log the call in the kivo.log they share.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
make_kivosend_job
make_kivorec_job
start_kivoline "$tmp/modem-b" --pair --link "$tmp/modem-a" --link-b "$tmp/modem-b"
status=0
(cd "$tmp" && KIVO_COM2="$tmp/modem-a" timeout 140 ./kivosend -n -2 letter.txt 5551234 \
  < /dev/null > "$tmp/kivosend.log" 2>&1) &
sender=$!
sleep 1
start_kivorec "$tmp/modem-b" -n -t
wait "$sender" || status=$?
wait_kivorec
wait_kivoline
[ "$status" -eq 0 ] || fail "kivosend exit status $status"
grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "no Transmission OK."
[ "$kivorec_status" -eq 3 ] || fail "kivorec exit status $kivorec_status"
grep -q "Linked to remote FAX  *1-234-567-8900 *$" "$tmp/kivorec.log" || fail "kivorec did not see kivosend's identifier"
for i in 1 2 3; do g3topbm -reversebits "$tmp/lette00$i.fax" 2>/dev/null > "$tmp/page-$i.pbm"; done
check_received_pages 0 "$tmp"/page-1.pbm "$tmp"/page-2.pbm "$tmp"/page-3.pbm
log_fields() { grep -P "^[^\t]*\t$1\t" "$tmp/kivo.log" | cut -f 2,4,5,8-10; }
[ "$(wc -l < "$tmp/kivo.log")" -eq 2 ] || fail "kivo.log does not hold two lines"
[ "$(log_fields send)" = "$(printf 'send\t5551234\t3\tfine\t0\ttransmission complete')" ] ||
  fail "send log line: $(cat "$tmp/kivo.log")"
[ "$(log_fields receive)" = "$(printf 'receive\t1-234-567-8900\t3\tfine\t3\tfax received')" ] ||
  fail "receive log line: $(cat "$tmp/kivo.log")"
[ "$(cut -f 7 "$tmp/kivo.log" | sort -u)" = 14400 ] || fail "bit rates: $(cut -f 7 "$tmp/kivo.log")"
echo PASS
