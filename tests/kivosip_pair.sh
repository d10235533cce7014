# kivosend on one channel of the SIP line faxes two pages to kivorec on
# another, the two channels joined back to back with their media over UDP
# on loopback: as T.38 with a share of the datagrams lost (the pages come
# whole through UDPTL's redundancy) and as G.711 audio. Both ask for error
# correction and T.6: the pages go as T.6 in ECM blocks, over T.38 as its
# HDLC frames; each page kivorec decodes equals kivosend's page file.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
pair=$build/sip/kivosip-pair
[ -x "$pair" ] || { echo "SKIP: $pair not built (no libre)"; exit 77; }
cp "$build/kivosend" "$tmp/"
cp "$source_dir/kivo.cfg" "$tmp/kivo.cfg"
{ cat "$source_dir/tests/fixtures/kivoline/page.txt"; printf '\fSecond page\n'; } > "$tmp/letter.txt"
make_kivorec_job
pair_pid=
trap '[ -n "$pair_pid" ] && kill "$pair_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
while read -r media loss <&3; do
  case_name="$media, $loss % lost"
  rm -f "$tmp"/temp0* "$tmp"/lette*.fax "$tmp"/modem-*
  timeout --foreground -k 10 150 "$pair" "--$media" --loss "$loss" --seed 7 -v --link-a "$tmp/modem-a" \
    --link-b "$tmp/modem-b" > "$tmp/pair.out" 2> "$tmp/pair.log" &
  pair_pid=$!
  for _ in $(seq 50); do [ -L "$tmp/modem-b" ] && break; sleep 0.1; done
  [ -L "$tmp/modem-b" ] || fail "$case_name: kivosip-pair did not link its channels"
  status=0
  (cd "$tmp" && KIVO_COM2="$tmp/modem-a" timeout 140 ./kivosend -n -2 letter.txt 5551234 \
    < /dev/null > "$tmp/kivosend.log" 2>&1) &
  sender=$!
  sleep 1
  start_kivorec "$tmp/modem-b" -n -t
  wait "$sender" || status=$?
  wait_kivorec
  wait "$pair_pid" || fail "$case_name: kivosip-pair ended with status $?"
  pair_pid=
  [ "$status" -eq 0 ] || fail "$case_name: kivosend exit status $status"
  grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "$case_name: no Transmission OK."
  [ "$kivorec_status" -eq 2 ] || fail "$case_name: kivorec exit status $kivorec_status"
  grep -q "media $([ "$media" = t38 ] && echo T.38 || echo G.711)" "$tmp/pair.log" ||
    fail "$case_name: the call did not go as $media"
  [ "$media" = g711 ] || grep -q "ECM over T.38" "$tmp/pair.log" || fail "$case_name: no ECM over T.38"
  for i in 1 2; do
    head -c 8 "$tmp/temp00$i.fxr" | grep -q KIVO-T6 || fail "$case_name: page $i did not go as T.6"
    g3topbm -reversebits "$tmp/lette00$i.fax" 2>/dev/null > "$tmp/page-$i.pbm"
    tifftopnm "$tmp/temp00$i.tif" 2>/dev/null | cmp -s - "$tmp/page-$i.pbm" || fail "$case_name: page $i differs"
  done
  echo "$case_name: pass; $(grep -o 'A: sent [0-9]* datagrams ([0-9]* dropped)' "$tmp/pair.log")," \
    "B: $(grep -o 'B: sent.*' "$tmp/pair.log" | grep -o '[0-9]* packets recovered')"
done 3<<'CASES'
t38 5
g711 0
CASES
echo PASS
