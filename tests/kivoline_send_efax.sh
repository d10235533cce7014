# kivosend on modem A of `kivoline --pair` faxes efax on modem B: efax
# receives every page exactly as the page file kivosend wrote.
. "$2/tests/fixtures/kivoline/common.sh"
make_kivosend_job
start_kivoline "$tmp/modem-b" --pair --link "$tmp/modem-a" --link-b "$tmp/modem-b"
efax -d "$tmp/modem-b" -r "$tmp/rx" > "$tmp/efax.log" 2>&1 &
receiver=$!
sleep 1
status=0
(cd "$tmp" && KIVO_COM2="$tmp/modem-a" timeout 140 ./kivosend -n -2 letter.txt 5551234 \
  < /dev/null > "$tmp/kivosend.log" 2>&1) || status=$?
wait "$receiver" || fail "efax failed to receive"
wait_kivoline
[ "$status" -eq 0 ] || fail "kivosend exit status $status"
grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "no Transmission OK."
grep -q 'remote ID -> *1-234-567-8900' "$tmp/efax.log" || fail "efax did not see kivosend's identifier"
for i in 1 2 3; do
  tifftopnm "$tmp/rx.00$i" 2>/dev/null > "$tmp/got-$i.pbm" || fail "efax wrote no page $i"
  g3topbm -reversebits "$tmp/lette00$i.fax" 2>/dev/null > "$tmp/sent-$i.pbm"
  cmp -s "$tmp/got-$i.pbm" "$tmp/sent-$i.pbm" || fail "page $i received by efax differs from lette00$i.fax"
done
[ ! -e "$tmp/rx.004" ] || fail "efax received more than 3 pages"
echo PASS
