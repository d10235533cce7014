# kivosend faxes a three-page text through kivoline's modem to the receiving
# far end, with the 24-dot font (fine) and the 16-dot font (standard): every
# page arrives exactly as the page file kivosend wrote, at 14400 bit/s. The
# far end offers two-dimensional coding, so the pages go as MR (K 4 at fine,
# 2 at standard); with -m, or to a far end that offers only one-dimensional
# coding, as packed MH.
. "$2/tests/fixtures/kivoline/common.sh"
make_kivosend_job
# "-" in the table below stands for no option.
far_option() { [ "$1" = - ] || echo "$1"; }
while read -r font option far coding <&3; do
  case_name="font -$font $option $far"
  resolution=$([ $font -eq 2 ] && echo fine || echo standard)
  rm -f "$tmp"/lette*.fax "$tmp/received.tif"
  # shellcheck disable=SC2046  # the option is empty or one word
  start_kivoline "$tmp/modem" --receive "$tmp/received.tif" --link "$tmp/modem" $(far_option "$far")
  status=0
  # shellcheck disable=SC2046
  (cd "$tmp" && KIVO_COM2="$tmp/modem" timeout 140 ./kivosend -n -$font $(far_option "$option") letter.txt 5551234 \
    < /dev/null > "$tmp/kivosend.log" 2>&1) || status=$?
  wait_kivoline
  [ "$status" -eq 0 ] || fail "$case_name: kivosend exit status $status"
  grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "$case_name: no Transmission OK."
  # Every page end confirmed in time and every post-page message answered
  # at once: the program never ran ahead of the modem's buffer.
  ! grep -E "ERROR|not received|resend|Re-send" "$tmp/kivosend.log" || fail "$case_name: a step had to be repeated"
  grep -q "^Fax connection time [0-9]* seconds$" "$tmp/kivosend.log" || fail "$case_name: no connection time"
  [ "$kivoline_status" -eq 0 ] || fail "$case_name: kivoline exit status $kivoline_status"
  case $summary in
    *"pages=3 rate=14400 resolution=$resolution result=ok t30=0 remote=\"1-234-567-8900      \""*) ;;
    *) fail "$case_name: unexpected summary: $summary" ;;
  esac
  [ "$(grep -c "far end: page [0-9] received .*, $coding, " "$tmp/kivoline.log")" -eq 3 ] ||
    fail "$case_name: the pages did not all arrive as $coding"
  same_pages "$tmp/received.tif" "$tmp"/lette001.fax "$tmp"/lette002.fax "$tmp"/lette003.fax
done 3<<'CASES'
2 - - MR
1 - - MR
2 -m - MH
1 - --one-d MH
CASES
echo PASS
