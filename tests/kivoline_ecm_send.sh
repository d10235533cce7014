# kivosend faxes its three-page letter with error correction to kivoline's
# far end, which offers it: the pages go in ECM blocks (PPS after each), as
# T.6 where the far end offers that too, else MR, and arrive pel for pel as
# kivosend's page files. Without the far end's offer the call goes without
# ECM (the other kivoline tests); with -E kivosend does not use it even when
# offered. (A noisy line in this direction needs the step down after FTT to
# V.17 12000 rather than to V.33: see the receiving test for ECM on noise.)
. "$2/tests/fixtures/kivoline/common.sh"
make_kivosend_job
# A noisy line takes its time: blocks sent again, a lower speed.
kivoline_limit=400
# "-" in the table below stands for no option.
given() { [ "$1" = - ] || printf '%s\n' "$1"; }  # printf: echo would take -E as its own option
while read -r option noise far coding blocks <&3; do
  case_name="kivosend $option, noise $noise, far end $far"
  rm -f "$tmp"/lette*.fax "$tmp/received.tif"
  noise_option=
  [ "$noise" = - ] || noise_option="--noise $noise"
  # shellcheck disable=SC2046,SC2086  # options are empty or words
  start_kivoline "$tmp/modem" -v --receive "$tmp/received.tif" --link "$tmp/modem" $(given "$far") $noise_option
  status=0
  # shellcheck disable=SC2046
  (cd "$tmp" && KIVO_COM2="$tmp/modem" timeout 380 ./kivosend -n -2 $(given "$option") letter.txt 5551234 \
    < /dev/null > "$tmp/kivosend.log" 2>&1) || status=$?
  wait_kivoline
  [ "$status" -eq 0 ] || fail "$case_name: kivosend exit status $status"
  grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "$case_name: no Transmission OK."
  # A noisy line may have the far end step down (CTC, a new training).
  rate=14400
  [ "$noise" = - ] || rate="*"
  # shellcheck disable=SC2254  # the rate is a pattern on a noisy line
  case $summary in
    *"pages=3 rate="$rate" resolution=fine result=ok"*) ;;
    *) fail "$case_name: unexpected summary: $summary" ;;
  esac
  # The far end names the coding it stores the pages in: T.6 (MMR) when it
  # takes T.6, else MR. That kivosend sends T.6 is shown by the pages
  # arriving whole under the DCS it sent (and by kivorec's T.6 raw files).
  [ "$(grep -c "far end: page [0-9] received .*, $coding, " "$tmp/kivoline.log")" -eq 3 ] ||
    fail "$case_name: the pages were not all stored as $coding"
  pps=$(grep -c "far end: <- PPS" "$tmp/kivoline.log" || true)
  if [ "$blocks" = ecm ]; then
    [ "$pps" -ge 3 ] || fail "$case_name: no ECM blocks ($pps PPS)"
  else
    [ "$pps" -eq 0 ] || fail "$case_name: ECM used ($pps PPS)"
  fi
  same_pages "$tmp/received.tif" "$tmp"/lette001.fax "$tmp"/lette002.fax "$tmp"/lette003.fax
  echo "$case_name: pass ($pps PPS, $(grep -c "^PPR" "$tmp/kivosend.log" || true) PPR)"
done 3<<'CASES'
- - --t6 MMR ecm
- - --ecm MR ecm
-E - --ecm MR none
CASES
echo PASS
