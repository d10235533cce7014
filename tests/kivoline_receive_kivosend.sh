# kivosend on modem A of `kivoline --pair` faxes its three pages to kivorec
# on modem B: each page kivorec decodes equals kivosend's page file. Both
# take error correction and T.6, so the pages go as T.6 in ECM blocks; with
# -E on kivosend as MR without ECM; with -m on either side as MH under ECM.
# Both log each call in the kivo.log they share.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
make_kivosend_job
make_kivorec_job
log_fields() { grep -P "^[^\t]*\t$1\t" "$tmp/kivo.log" | cut -f 2,4,5,8-10; }
# "-" in the table below stands for no option.
given() { [ "$1" = - ] || printf '%s\n' "$1"; }  # printf: echo would take -E as its own option
while read -r font send_option receive_option coding <&3; do
  case_name="font $font, kivosend $send_option, kivorec $receive_option"
  rm -f "$tmp"/temp0* "$tmp"/lette*.fax "$tmp"/probe-* "$tmp/kivo.log"
  start_kivoline "$tmp/modem-b" --pair --link "$tmp/modem-a" --link-b "$tmp/modem-b"
  status=0
  # shellcheck disable=SC2046  # each option is empty or one word
  (cd "$tmp" && KIVO_COM2="$tmp/modem-a" timeout 140 ./kivosend -n "$font" $(given "$send_option") letter.txt 5551234 \
    < /dev/null > "$tmp/kivosend.log" 2>&1) &
  sender=$!
  sleep 1
  # shellcheck disable=SC2046
  start_kivorec "$tmp/modem-b" -n -t $(given "$receive_option")
  wait "$sender" || status=$?
  wait_kivorec
  wait_kivoline
  [ "$status" -eq 0 ] || fail "$case_name: kivosend exit status $status"
  grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "$case_name: no Transmission OK."
  [ "$kivorec_status" -eq 3 ] || fail "$case_name: kivorec exit status $kivorec_status"
  grep -q "Linked to remote FAX  *1-234-567-8900 *$" "$tmp/kivorec.log" || fail "$case_name: kivorec did not see kivosend's identifier"
  for i in 1 2 3; do g3topbm -reversebits "$tmp/lette00$i.fax" 2>/dev/null > "$tmp/page-$i.pbm"; done
  if [ "$coding" = T6 ]; then
    # A T.6 raw page file says so in its first bytes; kivorec decoded it.
    for i in 1 2 3; do
      head -c 8 "$tmp/temp00$i.fxr" | grep -q KIVO-T6 || fail "$case_name: page $i did not go as T.6"
      tifftopnm "$tmp/temp00$i.tif" 2>/dev/null | cmp -s - "$tmp/page-$i.pbm" || fail "$case_name: page $i differs"
    done
  else
    check_received_pages 0 "$tmp"/page-1.pbm "$tmp"/page-2.pbm "$tmp"/page-3.pbm
    for i in 1 2 3; do
      [ "$(coding_of "$tmp/temp00$i.fxr")" = "$coding" ] || fail "$case_name: page $i did not go as $coding"
    done
  fi
  # Both programs log the call in the kivo.log they share.
  [ "$(wc -l < "$tmp/kivo.log")" -eq 2 ] || fail "$case_name: kivo.log does not hold two lines"
  if [ "$font" = -2 ]; then
    [ "$(log_fields send)" = "$(printf 'send\t5551234\t3\tfine\t0\ttransmission complete')" ] ||
      fail "send log line: $(cat "$tmp/kivo.log")"
    [ "$(log_fields receive)" = "$(printf 'receive\t1-234-567-8900\t3\tfine\t0\tfax received')" ] ||
      fail "receive log line: $(cat "$tmp/kivo.log")"
  fi
  [ "$(cut -f 7 "$tmp/kivo.log" | sort -u)" = 14400 ] || fail "$case_name: bit rates: $(cut -f 7 "$tmp/kivo.log")"
  echo "$case_name: pass"
done 3<<'CASES'
-2 - - T6
-1 -E - MR
-2 -m - MH
-2 - -m MH
CASES
echo PASS
