# kivosend dials kivoline's modem: the first call finds the line busy, the
# redial goes unanswered, and kivosend gives up with the status of the last
# attempt (12), hanging up and setting the modem back to data mode; the
# failed call is one line of kivo.log beside kivo.cfg.
. "$2/tests/fixtures/kivoline/common.sh"
cp "$build/kivosend" "$tmp/"
cp "$source_dir/tests/fixtures/kivoline/page.txt" "$tmp/"
sed -e 's/^DialRepeatTimes .*/DialRepeatTimes  2/' -e 's/^WaitTime .*/WaitTime         15/' \
  "$source_dir/kivo.cfg" > "$tmp/kivo.cfg"
start_kivoline "$tmp/modem" --receive "$tmp/received.tif" --outcome busy,no-answer --link "$tmp/modem" -v
status=0
(cd "$tmp" && KIVO_COM2="$tmp/modem" timeout 120 ./kivosend -n page.txt 5551234 \
  < /dev/null > "$tmp/kivosend.log" 2>&1) || status=$?
wait_kivoline
[ "$status" -eq 12 ] || fail "kivosend exit status $status, expected 12"
grep -q "^Phone line busy. Re-dial$" "$tmp/kivosend.log" || fail "no busy line, then redial"
grep -q "^Modem Connection time out. Hang up.$" "$tmp/kivosend.log" || fail "no time-out on the redial"
grep -q "^Modem hangs up$" "$tmp/kivosend.log" || fail "no hang-up"
[ "$(grep -c 'dialling "5551234"' "$tmp/kivoline.log")" -eq 2 ] || fail "kivoline did not see two dials"
case $summary in *"result=no-answer"*) ;; *) fail "unexpected summary: $summary" ;; esac
[ "$(wc -l < "$tmp/kivo.log")" -eq 1 ] || fail "kivo.log does not hold one line"
[ "$(cut -f 2-5,7-11 "$tmp/kivo.log")" = "$(printf 'send\t%s\t5551234\t0\t-\tstandard\t12\tno answer\t-' "$tmp/modem")" ] ||
  fail "log line: $(cat "$tmp/kivo.log")"
echo PASS
