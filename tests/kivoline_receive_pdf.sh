# kivoline's far end sends two pages at fine resolution, then one page at
# standard resolution; kivorec -n -P -e answers each call, writes temp.pdf
# (checked by qpdf, rendered by pdftoppm at the call's resolution equal pel
# for pel to the pages sent), logs the call in kivo.log beside kivo.cfg and
# hands it to the command, the far end's identifier as inert data; convert
# mode makes the same PDF from the raw pages. A call
# that finds no modem is logged too.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
for tool in qpdf pdftoppm; do command -v $tool >/dev/null || fail "missing: $tool (run tools/setup-debian)"; done
make_kivorec_job
cat > "$tmp/record-fax" <<'SCRIPT'
#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/command.args"
SCRIPT
chmod +x "$tmp/record-fax"
ident='$(touch pwned);`id`'
call=0
for case in "fine v27,v29,v17 14400 196 2" "standard v27,v29 9600 98 1"; do
  set -- $case
  resolution=$1 modems=$2 rate=$3 lpi=$4 pages=$5
  call=$((call + 1))
  rm -f "$tmp"/temp0* "$tmp"/temp.pdf "$tmp"/r-*.pbm
  make_document "$resolution"
  sent=()
  for i in $(seq "$pages"); do sent+=("$tmp/sent.$i"); done
  tiffcp "${sent[@]}" "$tmp/fax.tif"
  start_kivoline "$tmp/modem" --send "$tmp/fax.tif" --modems "$modems" --ident "$ident" --link "$tmp/modem"
  start_kivorec "$tmp/modem" -n -P -e ./record-fax
  wait_kivorec
  wait_kivoline
  [ "$kivorec_status" -eq "$pages" ] || fail "$resolution: kivorec exit status $kivorec_status"
  grep -Eqx "Written to temp.pdf \($pages pages?\)" "$tmp/kivorec.log" || fail "$resolution: no temp.pdf"
  qpdf --check "$tmp/temp.pdf" > "$tmp/qpdf.out" 2>&1 || fail "$resolution: qpdf: $(tail -1 "$tmp/qpdf.out")"
  pdftoppm -mono -rx 204 -ry "$lpi" "$tmp/temp.pdf" "$tmp/r"
  for i in $(seq "$pages"); do
    cmp -s "$tmp/r-$i.pbm" "$tmp/sent-$i.pbm" || fail "$resolution: PDF page $i differs from the page sent"
  done
  [ ! -e "$tmp/r-$((pages + 1)).pbm" ] || fail "$resolution: more PDF pages than sent"
  # Convert mode makes the same PDF from the raw pages.
  mv "$tmp/temp.pdf" "$tmp/received.pdf"
  font=-1; [ "$resolution" = fine ] && font=-2
  (cd "$tmp" && ./kivorec -c -P $font temp001.fxr > convert.out) || true
  cmp -s "$tmp/temp.pdf" "$tmp/received.pdf" || fail "$resolution: convert mode writes another PDF"
  # The command: folder, pages, status, identifier, files, one per argument.
  { printf '%s\n' . "$pages" "$pages" "$ident"; for i in $(seq "$pages"); do echo "temp00$i.pcx"; done
    echo temp.pdf; } | cmp -s - "$tmp/command.args" || fail "$resolution: command arguments: $(cat "$tmp/command.args")"
  [ ! -e "$tmp/pwned" ] || fail "the far end's identifier ran a command"
  # The log: one line per call, eleven tab-separated fields.
  [ "$(wc -l < "$tmp/kivo.log")" -eq "$call" ] || fail "$resolution: kivo.log has not $call lines"
  line=$(tail -1 "$tmp/kivo.log")
  want=$(printf 'receive\t%s\t%s\t%s\t' "$tmp/modem" "$ident" "$pages")
  [ "$(cut -f 2-5 <<< "$line")	" = "$want" ] || fail "$resolution: log line: $line"
  [ "$(cut -f 7-10 <<< "$line")" = "$(printf '%s\t%s\t0\tfax received' "$rate" "$resolution")" ] ||
    fail "$resolution: log line: $line"
  grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}$' <<< "$(cut -f 1 <<< "$line")" ||
    fail "$resolution: start time: $line"
  echo "$resolution: pass"
done

# No modem at all: status 255, logged, no command run.
rm -f "$tmp/command.args"
start_kivorec "$tmp/no-modem" -n -P -e ./record-fax
wait_kivorec
[ "$kivorec_status" -eq 255 ] || fail "no modem: kivorec exit status $kivorec_status"
line=$(tail -1 "$tmp/kivo.log")
[ "$(cut -f 2,5,9-11 <<< "$line")" = "$(printf 'receive\t0\t255\tno fax received\t-')" ] || fail "no modem: log line: $line"
[ ! -e "$tmp/command.args" ] || fail "the command ran for a call never answered"
echo PASS
