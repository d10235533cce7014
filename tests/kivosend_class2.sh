# kivosend faxes a three-page text through kivoline's Class 2 modem. The far
# end decodes every page it takes to exactly the page file kivosend wrote
# (read by netpbm's g3topbm); a page found bad goes again, a retrain verdict
# moves on to the next page, and the fax ends with status 0 either way. The
# session is MR by default, T.6 with error correction where the far end
# takes it.
. "$2/tests/fixtures/kivoline/common.sh"
mkdir "$tmp/bin" "$tmp/work"
cp "$build/kivosend" "$tmp/bin/"
printf 'CommPort 2\nPhoneNumber 555 0100\nFont 16\n' > "$tmp/bin/kivo.cfg"

# Three pages of 5 lines: text, block graphics (long black runs) and
# control-code bytes, so that the page data holds DLE octets to double
# and enough octets for the modem to hold the sender with XOFF.
for page in 1 2 3; do
  [ "$page" -gt 1 ] && printf '\f'
  for line in $(seq 5); do
    printf 'Page %d line %02d: brown fox 0123456789 \xdb\xdb\xb1\xb0 \x10\x13\x11 %s\n' \
      "$page" "$line" "$(printf '%*s' $((line * 4)) '' | tr ' ' '#')"
  done
done > "$tmp/work/letter.txt"

# Sends the letter with kivoline's far end given the options; sets status
# and leaves kivosend's output in kivosend.log.
send_letter() {
  rm -f "$tmp/received.tif"
  start_kivoline "$tmp/modem" --class2 "$tmp/received.tif" --link "$tmp/modem" "$@"
  status=0
  (cd "$tmp/work" && KIVO_COM2="$tmp/modem" timeout -k 5 120 "$tmp/bin/kivosend" -n letter.txt 5551234 \
    </dev/null > "$tmp/kivosend.log" 2>&1) || status=$?
  wait_kivoline
}

expect_output() {
  local text
  for text in "$@"; do
    grep -qxF -- "$text" "$tmp/kivosend.log" || fail "kivosend printed no line [$text]"
  done
}

send_letter
[ "$status" -eq 0 ] || fail "kivosend status $status"
[ "$kivoline_status" -eq 0 ] || fail "kivoline status $kivoline_status"
[[ $summary == *"pages=3 rate=14400 resolution=standard result=ok"* ]] || fail "unexpected summary: $summary"
expect_output 'Class 2 fax/modem detected OK' 'Connected to remote FAX  "kivoline"' 'CONNECT at 14400 bps' \
  'Sending Page 3' 'Transmission OK'
same_pages "$tmp/received.tif" "$tmp"/work/lette00{1,2,3}.fax
grep -q 'class 2: session 14400 bit/s, standard resolution, MR$' "$tmp/kivoline.log" || fail "the session was not MR"

# A far end with error correction and T.6: kivosend asks the modem for both,
# the session takes them, and the T.6 pages arrive pel for pel.
send_letter --t6
[ "$status" -eq 0 ] || fail "kivosend status $status with T.6"
[[ $summary == *"pages=3 rate=14400 resolution=standard result=ok"* ]] || fail "unexpected summary: $summary"
grep -q 'class 2: session 14400 bit/s, standard resolution, T.6 with error correction$' "$tmp/kivoline.log" ||
  fail "the session was not T.6 with error correction"
same_pages "$tmp/received.tif" "$tmp"/work/lette00{1,2,3}.fax

# Transmission 2 (page 2) is found bad, transmission 3 (page 2 again) is
# good with a retrain request.
send_letter --bad 2 --retrain 3
[ "$status" -eq 0 ] || fail "kivosend status $status after a bad page"
[ "$kivoline_status" -eq 0 ] || fail "kivoline status $kivoline_status"
[[ $summary == *"pages=3 "*"result=ok"* ]] || fail "unexpected summary: $summary"
expect_output 'Page bad. Retrain' 'Retrain' 'Transmission OK'
[ "$(grep -c 'Sending Page 2' "$tmp/kivosend.log")" -eq 2 ] || fail "page 2 was not sent twice"
same_pages "$tmp/received.tif" "$tmp"/work/lette00{1,2,2,3}.fax
echo PASS
