# A line with white noise at -33 dBm0, about 20 dB below the signal, and no
# error correction: kivosend faxes a dense fine page to kivoline's far end,
# which offers V.27 ter, V.29 and V.17. The far end finds the training check
# at 14400 bit/s spoilt and answers FTT; kivosend steps down through the
# V.17 rates the DIS offers (never to a V.33 row, which that far end does
# not answer) and delivers the page at a lower rate, re-sending it after
# an RTN if the far end asks.
. "$2/tests/fixtures/kivoline/common.sh"
make_kivosend_job
# One page full of text: 54 lines of 76 characters, no two alike.
awk 'BEGIN {
  n = split("fax line page coding scan run black white modem call receiver sender training carrier frame", w, " ")
  for (l = 1; l <= 54; l++) {
    s = sprintf("%02d", l)
    for (k = 0; length(s) < 70; k++) s = s " " w[(7 + l * 3 + k * 4) % n + 1]
    printf "%s\n", substr(s, 1, 76)
  }
}' > "$tmp/dense.txt"
kivoline_limit=200
start_kivoline "$tmp/modem" --receive "$tmp/received.tif" --noise -33 --link "$tmp/modem"
status=0
(cd "$tmp" && KIVO_COM2="$tmp/modem" timeout 190 ./kivosend -n -2 dense.txt 5551234 \
  < /dev/null > "$tmp/kivosend.log" 2>&1) || status=$?
wait_kivoline
[ "$status" -eq 0 ] || fail "kivosend exit status $status"
grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "no Transmission OK."
grep -q "Modem training...Failed. Need re-train$" "$tmp/kivosend.log" || fail "the far end never answered FTT: the noise did not bite"
! grep -q "not responding" "$tmp/kivosend.log" || fail "a training check went unanswered"
# The rates tried, in order: the first is 14400, each later one lower than
# the one before or the same (a page sent again after RTN trains again).
rates=$(grep -o "^CONNECT at [0-9]* bps" "$tmp/kivosend.log" | awk '{print $3}')
echo "rates tried:" $rates
set -- $rates
[ "$1" = 14400 ] || fail "the first training was not at 14400 bit/s"
last=$1
for rate in "$@"; do
  [ "$rate" -le "$last" ] || fail "the rate went up from $last to $rate"
  last=$rate
done
[ "$last" -lt 14400 ] || fail "the page went at 14400 bit/s"
[ "$kivoline_status" -eq 0 ] || fail "kivoline exit status $kivoline_status"
case $summary in
  *"pages=1 rate=$last resolution=fine result=ok"*) ;;
  *) fail "unexpected summary: $summary" ;;
esac
echo PASS
