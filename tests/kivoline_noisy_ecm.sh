# Error correction on a line with white noise at -33 dBm0, both ways at
# once through two kivolines: kivosend faxes a one-page letter to a far end
# that receives with ECM, and a far end sends a one-page document with ECM
# to kivorec. At this level V.17 14400 fails its training check and frames
# are lost: the calls step down and ask for frames again, and each page
# still arrives pel for pel as it was sent.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
make_kivosend_job
make_kivorec_job
cp "$source_dir/tests/fixtures/kivoline/page.txt" "$tmp/letter.txt"
for i in $(seq 20); do echo "Line $i of the noisy line test: error correction both ways"; done > "$tmp/document.txt"
efix -i text -o tiffg3 -r 204x196 -n "$tmp/sent.%d" "$tmp/document.txt" 2>/dev/null
tifftopnm "$tmp/sent.1" > "$tmp/document-1.pbm" 2>/dev/null

# The far end that receives kivosend's letter.
timeout --foreground -k 10 300 "$kivoline" -v --receive "$tmp/received.tif" --ecm --noise -33 \
  --link "$tmp/modem-send" > /dev/null 2> "$tmp/kivoline-send.log" &
send_line=$!
trap 'kill "$send_line" 2>/dev/null || true; cleanup' EXIT
# The far end that calls kivorec.
timeout --foreground -k 10 300 "$kivoline" -v --send "$tmp/sent.1" --ecm --noise -33 \
  --link "$tmp/modem-receive" > /dev/null 2> "$tmp/kivoline-receive.log" &
kivoline_pid=$!
for _ in $(seq 50); do
  [ -L "$tmp/modem-send" ] && [ -L "$tmp/modem-receive" ] && break
  sleep 0.1
done
kivorec_limit=290
start_kivorec "$tmp/modem-receive" -n -t
send_status=0
(cd "$tmp" && KIVO_COM2="$tmp/modem-send" timeout 290 ./kivosend -n -2 letter.txt 5551234 \
  < /dev/null > "$tmp/kivosend.log" 2>&1) || send_status=$?
wait_kivorec
send_line_status=0
wait "$send_line" || send_line_status=$?
kivoline_status=0
wait "$kivoline_pid" || kivoline_status=$?
kivoline_pid=
grep "CONNECT at\|PPR\|CTC\|Failed" "$tmp/kivosend.log" || true
tr -d '\b' < "$tmp/kivorec.log" | grep "Training\|PPR\|Page" || true

# kivosend's direction.
[ "$send_status" -eq 0 ] || fail "kivosend exit status $send_status"
[ "$send_line_status" -eq 0 ] || fail "kivoline (receiving far end) exit status $send_line_status"
grep -q "far end: page 1 received .*" "$tmp/kivoline-send.log" || fail "the far end stored no page"
grep -q "far end: <- PPS" "$tmp/kivoline-send.log" || fail "kivosend sent no ECM block"
same_pages "$tmp/received.tif" "$tmp/lette001.fax"

# kivorec's direction: one page, decoded as it was sent.
[ "$kivorec_status" -eq 1 ] || fail "kivorec exit status $kivorec_status"
[ "$kivoline_status" -eq 0 ] || fail "kivoline (sending far end) exit status $kivoline_status"
grep -q "far end: -> PPS" "$tmp/kivoline-receive.log" || fail "the far end sent no ECM block"
check_received_pages 0 "$tmp/document-1.pbm"
echo PASS
