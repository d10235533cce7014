# kivosend faxes a three-page text through kivoline's modem to the receiving
# far end, with the 24-dot font (fine) and the 16-dot font (standard): every
# page arrives exactly as the page file kivosend wrote, at 14400 bit/s.
. "$2/tests/fixtures/kivoline/common.sh"
make_kivosend_job
for font in 2 1; do
  resolution=$([ $font -eq 2 ] && echo fine || echo standard)
  rm -f "$tmp"/lette*.fax "$tmp/received.tif"
  start_kivoline "$tmp/modem" --receive "$tmp/received.tif" --link "$tmp/modem"
  status=0
  (cd "$tmp" && KIVO_COM2="$tmp/modem" timeout 140 ./kivosend -n -$font letter.txt 5551234 \
    < /dev/null > "$tmp/kivosend.log" 2>&1) || status=$?
  wait_kivoline
  [ "$status" -eq 0 ] || fail "font -$font: kivosend exit status $status"
  grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "font -$font: no Transmission OK."
  # Every page end confirmed in time and every post-page message answered
  # at once: the program never ran ahead of the modem's buffer.
  ! grep -E "ERROR|not received|resend|Re-send" "$tmp/kivosend.log" || fail "font -$font: a step had to be repeated"
  grep -q "^Fax connection time [0-9]* seconds$" "$tmp/kivosend.log" || fail "font -$font: no connection time"
  [ "$kivoline_status" -eq 0 ] || fail "font -$font: kivoline exit status $kivoline_status"
  case $summary in
    *"pages=3 rate=14400 resolution=$resolution result=ok t30=0 remote=\"1-234-567-8900      \""*) ;;
    *) fail "font -$font: unexpected summary: $summary" ;;
  esac
  same_pages "$tmp/received.tif" "$tmp"/lette001.fax "$tmp"/lette002.fax "$tmp"/lette003.fax
done
echo PASS
