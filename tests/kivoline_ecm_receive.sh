# kivoline's far end sends three fine pages with error correction, which
# kivorec offers: the pages come in ECM blocks and kivorec decodes each equal
# pel for pel to the page sent, on a clean line and with white noise at
# -36 dBm0 (frames lost are asked for again with PPR). With -E kivorec offers
# no error correction and the far end sends without it.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
make_kivorec_job
# A noisy line takes its time: blocks sent again, a lower speed.
kivoline_limit=400
kivorec_limit=400
make_document fine
given() { [ "$1" = - ] || echo "$1"; }
while read -r option noise blocks <&3; do
  case_name="kivorec $option, noise $noise"
  rm -f "$tmp"/temp0*
  noise_option=
  [ "$noise" = - ] || noise_option="--noise $noise"
  # shellcheck disable=SC2086
  start_kivoline "$tmp/modem" -v --send "$tmp/document.tif" --ecm --link "$tmp/modem" $noise_option
  # shellcheck disable=SC2046
  start_kivorec "$tmp/modem" -n -t $(given "$option")
  wait_kivorec
  wait_kivoline
  [ "$kivoline_status" -eq 0 ] || fail "$case_name: kivoline exit status $kivoline_status"
  case $summary in
    *"pages=3 rate=14400 resolution=fine result=ok"*) ;;
    *) fail "$case_name: unexpected summary: $summary" ;;
  esac
  [ "$kivorec_status" -eq 3 ] || fail "$case_name: kivorec exit status $kivorec_status"
  pps=$(grep -c "far end: -> PPS" "$tmp/kivoline.log" || true)
  if [ "$blocks" = ecm ]; then
    [ "$pps" -ge 3 ] || fail "$case_name: no ECM blocks ($pps PPS)"
  else
    [ "$pps" -eq 0 ] || fail "$case_name: ECM used ($pps PPS)"
  fi
  check_received_pages 0 "$tmp"/sent-1.pbm "$tmp"/sent-2.pbm "$tmp"/sent-3.pbm
  echo "$case_name: pass ($pps PPS, $(grep -c "far end: <- PPR" "$tmp/kivoline.log" || true) PPR)"
done 3<<'CASES'
- - ecm
- -36 ecm
-E - none
CASES
echo PASS
