# kivosend faxes a cover text and a two-page PDF as one fax through
# kivoline's modem to the receiving far end, at fine resolution: three pages
# arrive, each exactly the page file kivosend wrote.
. "$2/tests/fixtures/kivoline/common.sh"
command -v /usr/bin/python3 >/dev/null || { echo "missing: /usr/bin/python3 with cairo (run tools/setup-debian)"; exit 1; }
make_kivosend_job
/usr/bin/python3 "$source_dir/tests/fixtures/documents/make_documents.py" "$tmp" || fail "the PDF could not be made"
printf 'Cover sheet\nTo: the far end\nPages: 3\n' > "$tmp/cover.txt"
start_kivoline "$tmp/modem" --receive "$tmp/received.tif" --link "$tmp/modem"
status=0
(cd "$tmp" && KIVO_COM2="$tmp/modem" timeout 140 ./kivosend -n -2 cover.txt letter.pdf 5551234 \
  < /dev/null > "$tmp/kivosend.log" 2>&1) || status=$?
wait_kivoline
[ "$status" -eq 0 ] || fail "kivosend exit status $status"
grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "no Transmission OK."
[ "$kivoline_status" -eq 0 ] || fail "kivoline exit status $kivoline_status"
case $summary in
  *"pages=3 rate=14400 resolution=fine result=ok"*) ;;
  *) fail "unexpected summary: $summary" ;;
esac
same_pages "$tmp/received.tif" "$tmp"/cover001.fax "$tmp"/lette001.fax "$tmp"/lette002.fax
echo PASS
