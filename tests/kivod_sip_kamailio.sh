# kivod's SIP line against kamailio on loopback, with the real kivosip, set
# up from the README alone: kamailio runs the README's example and kivod
# its sip.cfg (their address made loopback's). A wrong password is one log
# line, shows in kivoq status and is tried again; with the right one the
# line registers, and the README's first fax (to the line's own number)
# goes out on one channel, comes back in through kamailio and is answered
# on the other, over T.38; the job is delivered and the received fax keeps
# the caller's number and the number called. INVITEs from another port of
# the server's address are refused, one log line for them all, and a flood
# of malformed datagrams is a few lines. kivod's stop ends kivosip.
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

# The README's indented block after the line that begins with BEGIN, to its
# first paragraph of text.
readme_block() {
  awk -v begin="$1" 'index($0, begin) == 1 { on = 1; next } on && /^    / { print substr($0, 5); seen = 1; next }
    seen && /^[^ ]/ { exit }' "$source_dir/README.md"
}
readme_block "**kamailio** as a small registrar" | sed 's/^listen=udp:.*/listen=udp:127.0.0.1:@PORT@/' \
  > "$tmp/readme-kamailio.cfg"
grep -q "^listen=udp:127.0.0.1:@PORT@$" "$tmp/readme-kamailio.cfg" || fail "no kamailio example in README.md"
start_kamailio "$tmp/readme-kamailio.cfg"
port=$kamailio_port
readme_block "and kivod's \`sip.cfg\`:" > "$tmp/readme-sip.cfg"
server=$(awk '$1 == "SipServer" { print $2 }' "$tmp/readme-sip.cfg")
[ -n "$server" ] || fail "no sip.cfg for the kamailio example in README.md"
sip_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
make_config "SipListen 127.0.0.1:$sip_port"
links=$KIVO_STATE/sip
# readme_sip_cfg PASSWORD: the README's sip.cfg on loopback, with PASSWORD.
readme_sip_cfg() {
  sed -e "s/^SipServer .*/SipServer        127.0.0.1:$port/" -e "s/^SipPassword .*/SipPassword      $1/" \
    "$tmp/readme-sip.cfg" > "$tmp/sip.cfg"
  chmod 640 "$tmp/sip.cfg"
}

# A wrong password: one line, and kivoq status says why.
readme_sip_cfg wrong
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

# The right one: registered, and the README's first fax, to the line's own
# number.
readme_sip_cfg secret
: > "$tmp/kivod.log"
start_kivod
for _ in $(seq 100); do grep -q "port sip: registered" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "port sip: registered (200 OK)" "$tmp/kivod.log" || fail "not registered: $(grep 'port sip' "$tmp/kivod.log")"
[ "$(grep -c "SIP registered, confirmed [0-9:]*; channel idle" <("$kivoq" status))" -eq 2 ] || fail "status: $("$kivoq" status)"

# INVITEs straight to the line from another port of the server's address:
# refused, one log line for them all; 100 malformed datagrams before them
# (a pause after those, so that the socket's buffer has room again).
python3 - "$sip_port" << 'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
me = s.getsockname()[1]
for n in range(100):
    s.sendto(b"INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: %d\r\n\r\n" % n, ("127.0.0.1", int(sys.argv[1])))
time.sleep(1)
for n in range(20):
    s.sendto(("INVITE sip:100@127.0.0.1 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-stray%d\r\n"
              "From: <sip:666@127.0.0.1>;tag=%d\r\nTo: <sip:100@127.0.0.1>\r\n"
              "Call-ID: stray%d@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:666@127.0.0.1:%d>\r\n"
              "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n" % (me, n, n, n, me)).encode(),
             ("127.0.0.1", int(sys.argv[1])))
PY
for _ in $(seq 50); do grep -q "refused: neither SipServer" "$tmp/kivod.log" && break; sleep 0.1; done
[ "$(grep -c "port sip: kivosip: sip: a call from 127.0.0.1:[0-9]* refused: neither SipServer nor on SipAllow$" \
  "$tmp/kivod.log")" -eq 1 ] || fail "not one line for the refused calls: $(grep 'port sip' "$tmp/kivod.log")"
grep -q "SIP channel ringing from 666" "$tmp/kivod.log" && fail "a call not from the server rang"
[ "$(grep -c "port sip: sip: msg decode err" "$tmp/kivod.log")" -le 5 ] ||
  fail "a line per malformed datagram: $(grep -c "port sip: sip: msg decode err" "$tmp/kivod.log")"

readme_block "answers it. With the kamailio above:" > "$tmp/first.sh"
grep -q "kivoq send" "$tmp/first.sh" || fail "no first fax in README.md"
(cd "$tmp" && PATH="$tmp:$PATH" timeout 200 bash -e first.sh) > "$tmp/first.out" 2>&1 ||
  fail "the README's first fax: $(cat "$tmp/first.out")"
grep -Eq "on $links/sip[01], from page 1, 1 pages? confirmed, delivered" "$tmp/first.out" ||
  fail "not sent on a channel: $(cat "$tmp/first.out")"
received_fax_kept "sip[01]" "1 page" 100 100
grep -Eq "^kivod: port $links/sip[01]: SIP channel in a call over T.38$" "$tmp/kivod.log" ||
  fail "no channel in a call over T.38: $(grep 'SIP channel' "$tmp/kivod.log")"
grep -Eq "^kivod: port $links/sip[01]: SIP channel ringing from 100 for 100$" "$tmp/kivod.log" ||
  fail "no ringing channel: $(grep 'SIP channel' "$tmp/kivod.log")"
stop_kivod
grep -q "port sip: kivosip ended (exit status 0)$" "$tmp/kivod.log" || fail "kivosip did not end with kivod"
echo PASS
