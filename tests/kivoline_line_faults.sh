# Call outcomes and line faults, seen by efax as a real line's would be.
. "$2/tests/fixtures/kivoline/common.sh"
make_page

# outcome, efax exit status, text in efax's log, kivoline's result
while read -r outcome efax_expected efax_text result; do
  rm -f "$tmp"/*.log
  start_kivoline "$tmp/modem" --receive "$tmp/received.tif" --outcome "$outcome" --link "$tmp/modem"
  efax_status=0
  efax -d "$tmp/modem" -h "" -t 5551234 "$tmp/page.tif" > "$tmp/efax.log" 2>&1 || efax_status=$?
  wait_kivoline
  [ "$efax_status" -eq "$efax_expected" ] || fail "$outcome: efax exit status $efax_status"
  grep -q "$efax_text" "$tmp/efax.log" || fail "$outcome: efax did not report '$efax_text'"
  [ "$kivoline_status" -eq 1 ] || fail "$outcome: kivoline exit status $kivoline_status"
  case $summary in
    *"result=$result"*) ;;
    *) fail "$outcome: unexpected summary: $summary" ;;
  esac
done <<'CASES'
busy 1 number.is.busy busy
no-dialtone 2 dial.command.failed no-dialtone
hangup-after-b 3 failed hangup
CASES
echo PASS
