# kivosip, the SIP line, against kamailio on loopback: one kivosip with two
# channels registers (digest password from sip.cfg), kivosend on sip0 dials
# the line's own user, the call comes back in through kamailio and rings
# sip1, where kivorec answers with the caller ID shown. Error correction
# and T.6 asked for: the pages arrive as T.6 equal to kivosend's page
# files, over T.38 (its page data as HDLC frames)
# (switched to by re-INVITE) and over G.711 when a second line with SipT38
# no answers and refuses the caller's T.38 offer. kivosip
# reports its state as JSON lines, ends on SIGTERM with status 0 and
# removes its links. Before the faxes: bad settings, a password in a file
# others read (not used, the registration refused), a call for the line
# with no channel free (busy) and one to a user nobody registered.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
kivosip=$build/kivosip
[ -x "$kivosip" ] || { echo "SKIP: $kivosip not built (no libre)"; exit 77; }
command -v kamailio >/dev/null || { echo "missing: kamailio (run tools/setup-debian)"; exit 1; }
cp "$build/kivosend" "$tmp/"
cp "$source_dir/kivo.cfg" "$tmp/kivo.cfg"
{ cat "$source_dir/tests/fixtures/kivoline/page.txt"; printf '\fSecond page\n'; } > "$tmp/letter.txt"
make_kivorec_job
kamailio_pid= kivosip_pid= kivosip2_pid= kivorec_pid=
trap '[ -n "${KEEP:-}" ] && cp -r "$tmp" /tmp/sipline-keep; [ -n "$kivorec_pid" ] && kill "$kivorec_pid" 2>/dev/null; [ -n "$kivosip_pid" ] && kill "$kivosip_pid" 2>/dev/null;
  [ -n "$kivosip2_pid" ] && kill "$kivosip2_pid" 2>/dev/null;
  [ -n "$kamailio_pid" ] && kill "$kamailio_pid" 2>/dev/null; wait; rm -rf "$tmp"' EXIT

source "$source_dir/tests/fixtures/sip/kamailio.sh"
start_kamailio
port=$kamailio_port

# The line's settings: kivo.cfg readable by all, the password in sip.cfg.
mkdir -m 755 "$tmp/etc"
printf 'SipPassword secret\n' > "$tmp/etc/sip.cfg"
chmod 640 "$tmp/etc/sip.cfg"

# start_kivosip CASE: kivosip on $tmp/etc/kivo.cfg, its events in
# $tmp/events.out, until it has an answer to its REGISTER (up to 30 s: an
# instrumented kivosip starts slowly on a busy machine).
start_kivosip() {
  timeout --foreground -k 10 200 "$kivosip" ${KIVOSIP_VERBOSE:-} -c "$tmp/etc/kivo.cfg" --links "$tmp/links" \
    > "$tmp/events.out" 2> "$tmp/kivosip.log" &
  kivosip_pid=$!
  for _ in $(seq 300); do grep -q '"event":"registration"' "$tmp/events.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '"event":"registration"' "$tmp/events.out" || fail "$1: no answer to kivosip's REGISTER"
}
stop_kivosip() {
  kill -TERM "$kivosip_pid"
  kivosip_status=0
  wait "$kivosip_pid" || kivosip_status=$?
  kivosip_pid=
  [ "$kivosip_status" -eq 0 ] || fail "$1: kivosip ended with status $kivosip_status"
  [ ! -e "$tmp/links/sip0" ] && [ ! -e "$tmp/links/sip1" ] || fail "$1: kivosip left its links"
}

# Bad settings: one line, status 2.
printf 'SipServer 127.0.0.1:%s\nSipUser 100\nSipChannels 65\n' "$port" > "$tmp/etc/kivo.cfg"
status=0
"$kivosip" -c "$tmp/etc/kivo.cfg" --links "$tmp/links" > /dev/null 2> "$tmp/bad.log" || status=$?
[ "$status" -eq 2 ] && [ "$(wc -l < "$tmp/bad.log")" -eq 1 ] && grep -q "SipChannels" "$tmp/bad.log" ||
  fail "bad settings: status $status, not one line naming SipChannels"

# The password in a file others can read is not used: one line saying so,
# and the registration visibly refused.
mv "$tmp/etc/sip.cfg" "$tmp/etc/sip.cfg.kept"
printf 'SipServer 127.0.0.1:%s\nSipUser 100\nSipPassword secret\nSipListen 127.0.0.1:0\n' "$port" > "$tmp/etc/kivo.cfg"
chmod 644 "$tmp/etc/kivo.cfg"
start_kivosip "password readable by others"
grep -q "SipPassword not used: the file is readable by others" "$tmp/kivosip.log" || fail "the open password was used"
grep -q '"registered":false,"status":401' "$tmp/events.out" || fail "the refused registration was not reported"
grep -q "registration at .* failed: 401" "$tmp/kivosip.log" || fail "the refused registration was not logged"
stop_kivosip "password readable by others"
mv "$tmp/etc/sip.cfg.kept" "$tmp/etc/sip.cfg"

# No program on sip1: a call for the line is refused busy (486) and
# kivosend on sip0 hears BUSY; a user nobody registered (404) gives NO
# CARRIER.
printf 'SipServer 127.0.0.1:%s\nSipUser 100\nSipChannels 2\nSipListen 127.0.0.1:0\n' "$port" > "$tmp/etc/kivo.cfg"
start_kivosip "busy"
for number in 100 999; do
  status=0
  (cd "$tmp" && KIVO_COM2="$tmp/links/sip0" timeout 60 ./kivosend -n letter.txt $number < /dev/null \
    > "$tmp/kivosend.log" 2>&1) || status=$?
  expected="Phone line busy. Hang up."
  [ $number = 999 ] && expected="Unknown error 4. Hang up."
  grep -q "^$expected$" "$tmp/kivosend.log" || fail "a call to $number: not \"$expected\" (status $status)"
done
grep -q 'a call from "100" to "100" refused: no channel free' "$tmp/kivosip.log" || fail "no refused call logged"
stop_kivosip "busy"

# send_fax CASE NUMBER ANSWER_LINK MEDIA CALLED: kivorec waits on
# ANSWER_LINK and answers after the second ring (the caller ID comes
# between the rings); kivosend on the first line's sip0 dials NUMBER; the
# pages must arrive equal to the page files, the call's answering side on
# MEDIA (T.38 or G.711) with the caller ID shown.
send_fax() {
  local case_name=$1 number=$2 answer_link=$3 media=$4 log=$5
  rm -rf "$tmp"/lette*.fax "$tmp/in"
  mkdir "$tmp/in"
  (cd "$tmp/in" && cp ../kivorec ../kivo.cfg . && KIVO_COM2="$answer_link" exec timeout 200 ./kivorec -w2 -t \
    < /dev/null > "$tmp/kivorec.log" 2>&1) &
  kivorec_pid=$!
  sleep 1
  start=$(date +%s.%N)
  status=0
  (cd "$tmp" && KIVO_COM2="$tmp/links/sip0" timeout 150 ./kivosend -n -2 letter.txt "$number" \
    < /dev/null > "$tmp/kivosend.log" 2>&1) || status=$?
  end=$(date +%s.%N)
  kill -TERM "$kivorec_pid"
  wait "$kivorec_pid" || true
  kivorec_pid=
  [ "$status" -eq 0 ] || fail "$case_name: kivosend exit status $status"
  grep -q "^Transmission OK.$" "$tmp/kivosend.log" || fail "$case_name: no Transmission OK."
  grep -q "^Caller ID: 100, number called: $number$" "$tmp/kivorec.log" || fail "$case_name: kivorec showed no caller ID"
  grep -q "sip[01]: media $media" "$log" || fail "$case_name: the answering side did not go as $media"
  # Over T.38 the ECM frames go as T.38's HDLC frames, not as image data.
  [ "$media" = G.711 ] || grep -q "ECM over T.38" "$log" || fail "$case_name: no ECM over T.38"
  # The side that hangs up first ends the call once its last media have
  # gone out (it falls quiet), not at the bound nor at once.
  grep -qs "sip[01]: the media have gone out: hanging up" "$tmp"/kivosip*.log ||
    fail "$case_name: the hang-up did not wait for the media"
  for i in 1 2; do
    got=$(find "$tmp/in" -name "temp00$i.tif" | head -1)
    [ -n "$got" ] || fail "$case_name: page $i not received"
    head -c 8 "${got%.tif}.fxr" | grep -q KIVO-T6 || fail "$case_name: page $i did not go as T.6"
    g3topbm -reversebits "$tmp/lette00$i.fax" 2>/dev/null > "$tmp/page-$i.pbm"
    tifftopnm "$got" 2>/dev/null | cmp -s - "$tmp/page-$i.pbm" || fail "$case_name: page $i differs"
  done
  echo "$case_name: pass over $media; the call took $(echo "$end - $start" | bc) s"
}

# T.38: the call comes back in to the same line's sip1; the answering
# channel offers T.38 before its answer tone.
printf 'SipServer 127.0.0.1:%s\nSipUser 100\nSipChannels 2\nSipListen 127.0.0.1:0\n' "$port" > "$tmp/etc/kivo.cfg"
start_kivosip "T.38"
grep -q '^{"channels":\["'"$tmp"'/links/sip0","'"$tmp"'/links/sip1"\],"event":"ready"}$' "$tmp/events.out" ||
  fail "T.38: no ready line naming both links"
grep -q '"registered":true,"status":200' "$tmp/events.out" || fail "T.38: kivosip did not register"
send_fax "T.38" 100 "$tmp/links/sip1" T.38 "$tmp/kivosip.log"
grep -q '"channel":1,"event":"channel","media":"t38","state":"call"' "$tmp/events.out" ||
  fail "T.38: no channel event for the call's media"
stop_kivosip "T.38"

# G.711: a second line as user 200 with SipT38 no answers. The caller
# hears its answer tone, offers T.38, is refused, and the fax goes on as
# G.711.
mkdir -m 755 "$tmp/etc2"
printf 'SipServer 127.0.0.1:%s\nSipUser 200\nSipChannels 1\nSipListen 127.0.0.1:0\nSipT38 no\n' "$port" \
  > "$tmp/etc2/kivo.cfg"
timeout --foreground -k 10 200 "$kivosip" -c "$tmp/etc2/kivo.cfg" --links "$tmp/links2" \
  > "$tmp/events2.out" 2> "$tmp/kivosip2.log" &
kivosip2_pid=$!
for _ in $(seq 100); do grep -q '"registered":true' "$tmp/events2.out" 2>/dev/null && break; sleep 0.1; done
start_kivosip "G.711"
send_fax "G.711" 200 "$tmp/links2/sip0" G.711 "$tmp/kivosip2.log"
grep -q "sip0: the far end's fax answer tone heard" "$tmp/kivosip.log" || fail "G.711: the caller heard no answer tone"
grep -q "sip0: the T.38 offer was refused or not answered; the fax goes on as G.711" "$tmp/kivosip.log" ||
  fail "G.711: the refused T.38 offer was not logged"
grep -q "sip0: new media offered and refused" "$tmp/kivosip2.log" || fail "G.711: the answering line took T.38"
stop_kivosip "G.711"
kill -TERM "$kivosip2_pid"
wait "$kivosip2_pid" || fail "G.711: the second line ended with status $?"
kivosip2_pid=
echo PASS
