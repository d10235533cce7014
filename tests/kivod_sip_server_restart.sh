# kamailio restarted under a running kivod and kivosip loses every
# registration: the line's keep-alive (an OPTIONS to its own address every
# SipKeepAlive seconds) hears that the server no longer knows it and
# registers again at once, so that a call to the line is answered within
# the keep-alive's interval after the server is back; kivoq status says
# when the registration was last confirmed.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
[ -x "$build/kivosip" ] || { echo "SKIP: $build/kivosip not built (no libre)"; exit 77; }
command -v kamailio >/dev/null || { echo "missing: kamailio (run tools/setup-debian)"; exit 1; }
cp "$build/kivosip" "$tmp/"
source "$source_dir/tests/fixtures/sip/kamailio.sh"
source "$source_dir/tests/fixtures/sip/received.sh"
kamailio_pid=
stop_kamailio() {
  [ -n "$kamailio_pid" ] || return 0
  kill "$kamailio_pid" 2>/dev/null || true
  wait "$kamailio_pid" 2>/dev/null || true
  kamailio_pid=
}
trap 'stop_kamailio; cleanup_kivod' EXIT
start_kamailio
keep_alive=5
make_config "SipServer 127.0.0.1:$kamailio_port" "SipUser 100" "SipChannels 2" "SipListen 127.0.0.1:0" \
  "SipKeepAlive $keep_alive"
printf 'SipPassword secret\n' > "$tmp/sip.cfg"
chmod 640 "$tmp/sip.cfg"
links=$KIVO_STATE/sip
start_kivod
for _ in $(seq 100); do grep -q "port sip: registered" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "port sip: registered (200 OK)" "$tmp/kivod.log" || fail "not registered: $(grep 'port sip' "$tmp/kivod.log")"
# A keep-alive answered confirms the registration.
for _ in $(seq 150); do "$kivoq" status | grep -q "SIP registered, confirmed " && break; sleep 0.1; done
[ "$(grep -c "SIP registered, confirmed [0-9:]*; channel idle" <("$kivoq" status))" -eq 2 ] ||
  fail "status: $("$kivoq" status)"

# The server restarts on the same port and forgets every registration.
stop_kamailio
: > "$tmp/kamailio.log"
kamailio -f "$tmp/kamailio.cfg" -DD -E -Y "$tmp/kamailio-run" > "$tmp/kamailio.log" 2>&1 &
kamailio_pid=$!
for _ in $(seq 50); do grep -q "probe_max_receive_buffer" "$tmp/kamailio.log" && break; sleep 0.1; done
back=$(date +%s)
for _ in $(seq 300); do grep -q "no longer knows the line; registering again" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "port sip: kivosip: the server at 127.0.0.1:$kamailio_port no longer knows the line; registering again" \
  "$tmp/kivod.log" || fail "the lost registration was not noticed: $(grep 'port sip' "$tmp/kivod.log")"
for _ in $(seq 300); do [ "$(grep -c "port sip: registered (200 OK)" "$tmp/kivod.log")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c "port sip: registered (200 OK)" "$tmp/kivod.log")" -ge 2 ] ||
  fail "not registered again: $(grep 'port sip' "$tmp/kivod.log")"
registered=$(date +%s)
[ $((registered - back)) -le $((keep_alive + 5)) ] || fail "registered again $((registered - back)) s after the server came back"
# A call to the line reaches it again (the job goes out on one channel and
# is answered on the other).
job=$("$kivoq" send "$source_dir/tests/fixtures/kivoline/page.txt" 100) || fail "kivoq send"
timeout 200 "$kivoq" wait "$job" > /dev/null || fail "the job: $("$kivoq" show "$job")"
received_fax_kept "sip[01]" "1 page" 100 100
echo "registered again $((registered - back)) s after the server came back"
stop_kivod
echo PASS
