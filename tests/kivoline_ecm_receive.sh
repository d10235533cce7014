# kivoline's far end sends three fine pages with error correction, which
# kivorec offers with T.6: the pages come in ECM blocks, as T.6 where the far
# end codes T.6, else MR, and kivorec decodes each equal pel for pel to the
# page sent, on a clean line and with white noise at -36 dBm0 (frames lost
# are asked for again with PPR). With -E kivorec offers no error correction
# and the far end sends without it.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
make_kivorec_job
# A noisy line takes its time: blocks sent again, a lower speed.
kivoline_limit=400
kivorec_limit=400
make_document fine
given() { [ "$1" = - ] || printf '%s\n' "$1"; }  # printf: echo would take -E as its own option
while read -r option noise far coding blocks <&3; do
  case_name="kivorec $option, noise $noise, far end $far"
  rm -f "$tmp"/temp0*
  noise_option=
  [ "$noise" = - ] || noise_option="--noise $noise"
  # shellcheck disable=SC2086
  start_kivoline "$tmp/modem" -v --send "$tmp/document.tif" "$far" --link "$tmp/modem" $noise_option
  # shellcheck disable=SC2046
  start_kivorec "$tmp/modem" -n -t $(given "$option")
  wait_kivorec
  wait_kivoline
  [ "$kivoline_status" -eq 0 ] || fail "$case_name: kivoline exit status $kivoline_status"
  # A noisy line may have the far end step down (CTC, a new training).
  rate=14400
  [ "$noise" = - ] || rate="*"
  # shellcheck disable=SC2254  # the rate is a pattern on a noisy line
  case $summary in
    *"pages=3 rate="$rate" resolution=fine result=ok"*) ;;
    *) fail "$case_name: unexpected summary: $summary" ;;
  esac
  [ "$kivorec_status" -eq 3 ] || fail "$case_name: kivorec exit status $kivorec_status"
  pps=$(grep -c "far end: -> PPS" "$tmp/kivoline.log" || true)
  if [ "$blocks" = ecm ]; then
    [ "$pps" -ge 3 ] || fail "$case_name: no ECM blocks ($pps PPS)"
  else
    [ "$pps" -eq 0 ] || fail "$case_name: ECM used ($pps PPS)"
  fi
  [ "$(grep -c "far end: page [0-9] sent .*, $coding, " "$tmp/kivoline.log")" -eq 3 ] ||
    fail "$case_name: the pages were not all sent as $coding"
  if [ "$coding" = MMR ]; then
    # A T.6 raw page file says so in its first bytes; kivorec decoded it.
    for i in 1 2 3; do head -c 8 "$tmp/temp00$i.fxr" | grep -q KIVO-T6 || fail "$case_name: page $i not marked T.6"; done
    for i in 1 2 3; do
      tifftopnm "$tmp/temp00$i.tif" 2>/dev/null | cmp -s - "$tmp/sent-$i.pbm" || fail "$case_name: page $i differs"
    done
  else
    check_received_pages 0 "$tmp"/sent-1.pbm "$tmp"/sent-2.pbm "$tmp"/sent-3.pbm
  fi
  echo "$case_name: pass ($pps PPS, $(grep -c "far end: <- PPR" "$tmp/kivoline.log" || true) PPR)"
done 3<<'CASES'
- - --t6 MMR ecm
- - --ecm MR ecm
- -36 --t6 MMR ecm
-E - --t6 MR none
CASES
echo PASS
