# kivod's SIP line against kamailio on loopback, with the real kivosip:
# a wrong password is one log line, shows in kivoq status and is tried
# again; with the right one the line registers, a job to the line's own
# number goes out on one channel, comes back in through kamailio and is
# answered on the other, over T.38; the job is delivered and the received
# fax keeps the caller's number and the number called. kivod's stop ends
# kivosip.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
[ -x "$build/kivosip" ] || { echo "SKIP: $build/kivosip not built (no libre)"; exit 77; }
command -v kamailio >/dev/null || { echo "missing: kamailio (run tools/setup-debian)"; exit 1; }
cp "$build/kivosip" "$tmp/"
source "$source_dir/tests/fixtures/sip/kamailio.sh"
source "$source_dir/tests/fixtures/sip/received.sh"
kamailio_pid=
# kamailio first: cleanup_kivod waits for every job of the test's own.
stop_kamailio() {
  [ -n "$kamailio_pid" ] || return 0
  kill "$kamailio_pid" 2>/dev/null || true
  wait "$kamailio_pid" 2>/dev/null || true
  kamailio_pid=
}
trap 'stop_kamailio; cleanup_kivod' EXIT
start_kamailio
port=$kamailio_port
make_config "SipServer 127.0.0.1:$port" "SipUser 100" "SipChannels 2" "SipListen 127.0.0.1:0"
links=$KIVO_STATE/sip

# A wrong password: one line, and kivoq status says why.
printf 'SipPassword wrong\n' > "$tmp/sip.cfg"
chmod 640 "$tmp/sip.cfg"
start_kivod
for _ in $(seq 100); do grep -q "port sip: not registered" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "^kivod: port sip: not registered: 401 .*; trying again$" "$tmp/kivod.log" ||
  fail "no line for the refused registration: $(grep 'port sip' "$tmp/kivod.log")"
"$kivoq" status > "$tmp/status.out"
[ "$(grep -c "SIP not registered (401 " "$tmp/status.out")" -eq 2 ] || fail "status: $(cat "$tmp/status.out")"
# ... and tried again: a second REGISTER is refused too (libre waits 30 to
# 60 s after a first failure).
refused="port sip: kivosip: registration at 127.0.0.1:$port as 100 failed: 401 "
for _ in $(seq 900); do [ "$(grep -c "$refused" "$tmp/kivod.log")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c "$refused" "$tmp/kivod.log")" -ge 2 ] || fail "the registration was not tried again: $(grep 'port sip' "$tmp/kivod.log")"
[ "$(grep -c "port sip: not registered" "$tmp/kivod.log")" -eq 1 ] || fail "a line per failure, not per change: $(grep 'port sip' "$tmp/kivod.log")"
stop_kivod
grep -q "port sip: kivosip ended (exit status 0)$" "$tmp/kivod.log" || fail "kivosip did not end with kivod"
[ ! -e "$links/sip0" ] || fail "kivosip left its links"

# The right one: registered, a fax to the line's own number.
printf 'SipPassword secret\n' > "$tmp/sip.cfg"
: > "$tmp/kivod.log"
start_kivod
for _ in $(seq 100); do grep -q "port sip: registered" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "port sip: registered (200 OK)" "$tmp/kivod.log" || fail "not registered: $(grep 'port sip' "$tmp/kivod.log")"
[ "$(grep -c "SIP registered, confirmed [0-9:]*; channel idle" <("$kivoq" status))" -eq 2 ] || fail "status: $("$kivoq" status)"
job=$("$kivoq" send "$source_dir/tests/fixtures/kivoline/page.txt" 100) || fail "kivoq send"
timeout 200 "$kivoq" wait "$job" > /dev/null || fail "the job: $("$kivoq" show "$job")"
"$kivoq" show "$job" | grep -Eq "on $links/sip[01], from page 1, 1 pages? confirmed, delivered" ||
  fail "not sent on a channel: $("$kivoq" show "$job")"
received_fax_kept "sip[01]" "1 page" 100 100
grep -Eq "^kivod: port $links/sip[01]: SIP channel in a call over T.38$" "$tmp/kivod.log" ||
  fail "no channel in a call over T.38: $(grep 'SIP channel' "$tmp/kivod.log")"
grep -Eq "^kivod: port $links/sip[01]: SIP channel ringing from 100 for 100$" "$tmp/kivod.log" ||
  fail "no ringing channel: $(grep 'SIP channel' "$tmp/kivod.log")"
stop_kivod
grep -q "port sip: kivosip ended (exit status 0)$" "$tmp/kivod.log" || fail "kivosip did not end with kivod"
echo PASS
