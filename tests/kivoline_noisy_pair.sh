# kivosend calls kivorec through kivoline's two modems joined back to back,
# on a line with white noise at -33 dBm0 in both directions, without error
# correction (-E on both sides). kivorec answers the training check at
# 14400 bit/s with FTT and kivosend steps down; kivorec takes a page only
# whole (kivo.cfg: BadLinesPercent 0, RunOfBadLines 0), so a page the noise spoilt gets RTN
# and kivosend trains again and sends it again. The page kivorec keeps is
# the page kivosend drew, pel for pel.
# A page sent again can also be missed whole (its short training lost in
# the noise, or kivorec listening late on a loaded machine); kivorec then
# answers the post-page command with RTN as well. So the page may be sent
# up to four times, at 12000 to 7200 bit/s and up to about a minute each:
# the time limits leave room for that.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
make_kivosend_job
make_kivorec_job
printf 'BadLinesPercent  0\nRunOfBadLines    0\n' >> "$tmp/kivo.cfg"
awk 'BEGIN {
  n = split("fax line page coding scan run black white modem call receiver sender training carrier frame", w, " ")
  for (l = 1; l <= 54; l++) {
    s = sprintf("%02d", l)
    for (k = 0; length(s) < 70; k++) s = s " " w[(7 + l * 3 + k * 4) % n + 1]
    printf "%s\n", substr(s, 1, 76)
  }
}' > "$tmp/dense.txt"
kivoline_limit=350
start_kivoline "$tmp/modem-b" --pair --noise -33 --link "$tmp/modem-a" --link-b "$tmp/modem-b"
kivorec_limit=340
start_kivorec "$tmp/modem-b" -n -t -E
sleep 1
status=0
(cd "$tmp" && KIVO_COM2="$tmp/modem-a" timeout 330 ./kivosend -n -2 -E dense.txt 5551234 \
  < /dev/null > "$tmp/kivosend.log" 2>&1) || status=$?
wait_kivorec
wait_kivoline
grep "CONNECT at\|RTN\|re-send\|Failed" "$tmp/kivosend.log" || true
grep "Training\|refused\|Page" "$tmp/kivorec.log" | tr -d '\b' || true
[ "$status" -eq 0 ] || fail "kivosend exit status $status"
[ "$kivorec_status" -eq 1 ] || fail "kivorec exit status $kivorec_status"
grep -q "^Training...Failed at 14400 bps (.*). FTT$" "$tmp/kivorec.log" || fail "kivorec did not refuse the check at 14400"
grep -q "Modem training...Failed. Need re-train$" "$tmp/kivosend.log" || fail "kivosend saw no FTT"
tr -d "\b" < "$tmp/kivorec.log" | grep -q "Page 1 refused: .*RTN$" || fail "no page was refused"
grep -q "^RTN -> Page received bad.$" "$tmp/kivosend.log" || fail "kivosend saw no RTN"
grep -q "^Attempting to re-send page$" "$tmp/kivosend.log" || fail "kivosend did not send the page again"
grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "no Transmission OK."
grep -q "refused" "$tmp/kivo.log" || fail "the call log does not count the refused page"
g3topbm -reversebits "$tmp/dense001.fax" > "$tmp/sent.pbm" 2>/dev/null
check_received_pages 0 "$tmp/sent.pbm"
echo PASS
