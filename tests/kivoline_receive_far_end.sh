# kivoline's far end sends three pages, at V.17 with fine resolution and at
# V.29 with standard resolution; kivorec -n -t answers each call and
# decodes every page to PCX and TIFF equal pel for pel to the page sent.
# kivorec offers two-dimensional coding, so the far end sends MR.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
make_kivorec_job
for call in "fine v27,v29,v17 14400" "standard v27,v29 9600"; do
  set -- $call
  resolution=$1 modems=$2 rate=$3
  rm -f "$tmp"/temp0*
  make_document "$resolution"
  start_kivoline "$tmp/modem" --send "$tmp/document.tif" --modems "$modems" --ident "FAR END 42" --link "$tmp/modem"
  start_kivorec "$tmp/modem" -n -t
  wait_kivorec
  wait_kivoline
  [ "$kivoline_status" -eq 0 ] || fail "$resolution: kivoline exit status $kivoline_status"
  case $summary in
    *"pages=3 rate=$rate resolution=$resolution result=ok"*) ;;
    *) fail "$resolution: unexpected summary: $summary" ;;
  esac
  [ "$kivorec_status" -eq 3 ] || fail "$resolution: kivorec exit status $kivorec_status"
  grep -q "Linked to remote FAX  *FAR END 42$" "$tmp/kivorec.log" || fail "$resolution: no far end identifier"
  grep -q "Last Page Received$" "$tmp/kivorec.log" || fail "$resolution: no Last Page Received"
  check_received_pages 0 "$tmp"/sent-1.pbm "$tmp"/sent-2.pbm "$tmp"/sent-3.pbm
  [ "$(grep -c "far end: page [0-9] sent .*, MR, " "$tmp/kivoline.log")" -eq 3 ] || fail "$resolution: the pages were not sent as MR"
  [ "$(coding_of "$tmp/temp001.fxr")" = MR ] || fail "$resolution: the raw page is not MR"
  echo "$resolution: pass"
done
echo PASS
