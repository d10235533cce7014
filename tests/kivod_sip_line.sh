# The SIP line as kivod runs it, with a stand-in kivosip beside kivod
# whose channels are kivoline's lines: kivod starts it with the settings'
# file and its links folder, serves its channels as ports once it says
# they are ready (one fax sent on one), shows the registration and each
# channel's call in kivoq status, logs a failed registration once however
# often it is told, drops hostile event lines with one log line each
# (never their control characters), starts kivosip again after it ends,
# and ends it with SIGTERM on its own stop (SIGKILL 10 s later when it
# does not end).
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_config
printf '%s\n' "SipServer 127.0.0.1:5060" "SipChannels 2" > "$tmp/sip.cfg"
chmod 600 "$tmp/sip.cfg"
# Without kivosip beside it, kivod says so and does not start.
status=0
"$tmp/kivod" > "$tmp/no-kivosip.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "^kivod: SipServer is set, but there is no $tmp/kivosip" "$tmp/no-kivosip.out" ||
  fail "kivod without kivosip: status $status, $(cat "$tmp/no-kivosip.out")"
cp "$source_dir/tests/fixtures/kivod/fake_kivosip.sh" "$tmp/kivosip"
links=$KIVO_STATE/sip
forbidden='{"event":"registration","registered":false,"status":403,"reason":"Forbidden"}'
long=$(printf '%5000s' x)
esc=$(printf '\033')
{
  echo "$forbidden"
  echo "$forbidden"
  echo '{"event":"channel","channel":0,"state":"idle","media":"none","caller":"","called":""}'
  echo "{\"event\":\"ready\",\"channels\":[\"$links/sip0\",\"$links/sip1\"]}"
  echo "$forbidden"
  # Hostile lines: not JSON, too long, wrong types, a number holding an
  # escape sequence and a line end, a channel it does not have, a device
  # that is no link of its own (with the channel's event before "ready",
  # six dropped and one too long).
  echo 'hello'
  echo "{\"event\":\"registration\",\"reason\":\"$long\"}"
  echo '{"event":"registration","registered":"yes","status":"200","reason":"OK"}'
  echo "{\"event\":\"channel\",\"channel\":1,\"state\":\"ringing\",\"media\":\"none\",\"caller\":\"1\\u001b[2J\\r\\n\",\"called\":\"\"}"
  echo '{"event":"channel","channel":7,"state":"idle","media":"none","caller":"","called":""}'
  echo '{"event":"ready","channels":["/dev/ttyS0"]}'
  echo '{"event":"channel","channel":1,"state":"ringing","media":"none","caller":"5551234","called":"100"}'
  echo '{"event":"channel","channel":1,"state":"call","media":"t38","caller":"5551234","called":"100"}'
} > "$tmp/sip-events-1"
printf 'kivosip: listening on 127.0.0.1:5060\nkivosip: a line with \033[2J in it\n' > "$tmp/sip-log-1"
echo '{"event":"ready","channels":["'"$links"'/sip0","'"$links"'/sip1"]}' > "$tmp/sip-events-2"
printf 'kivosip: 127.0.0.1:5060 can not be bound: Address already in use\n' > "$tmp/sip-log-4"
start_line a --receive "$tmp/a-%d.tif"
start_line b --receive "$tmp/b-%d.tif"
start_kivod

# Started with the settings' file and its links folder.
for _ in $(seq 100); do grep -q "SIP not registered (403 Forbidden); channel in a call" <("$kivoq" status) && break; sleep 0.1; done
read -r first_pid args < "$tmp/sip-starts"
[ "$args" = "-c $tmp/kivo.cfg --links $links" ] || fail "kivosip started with: $args"
"$kivoq" status > "$tmp/status.out"
grep -Fq "$links/sip0: idle (SIP not registered (403 Forbidden); channel idle)" "$tmp/status.out" ||
  fail "status: $(cat "$tmp/status.out")"
grep -Fq "$links/sip1: idle (SIP not registered (403 Forbidden); channel in a call over T.38)" "$tmp/status.out" ||
  fail "status: $(cat "$tmp/status.out")"
[ "$(grep -c 'port sip: not registered: 403 Forbidden' "$tmp/kivod.log")" -eq 1 ] ||
  fail "the failed registration is not told once: $(grep 'registered' "$tmp/kivod.log")"
[ "$(grep -c "port sip: an event of kivosip's dropped" "$tmp/kivod.log")" -eq 6 ] ||
  fail "not six dropped events: $(grep dropped "$tmp/kivod.log")"
grep -q "port sip: a line of kivosip's events longer than 4096 bytes dropped" "$tmp/kivod.log" ||
  fail "the long line is not told"
grep -Fq "port $links/sip1: SIP channel ringing from 5551234 for 100" "$tmp/kivod.log" || fail "no ringing line"
grep -Fq "port sip: kivosip: listening on 127.0.0.1:5060" "$tmp/kivod.log" || fail "kivosip's log is not in kivod's"
! grep -q "$esc" "$tmp/kivod.log" || fail "a control character in kivod's log"

# Registered: told once, shown on every channel.
echo '{"event":"registration","registered":true,"status":200,"reason":"OK"}' > "$tmp/ok.events"
echo "print $tmp/ok.events" > "$tmp/sip-command"
for _ in $(seq 50); do grep -q "SIP registered" <("$kivoq" status) && break; sleep 0.1; done
grep -q "port sip: registered (200 OK)" "$tmp/kivod.log" || fail "no registration line"
[ "$(grep -c "SIP registered, confirmed [0-9:]*; channel idle" <("$kivoq" status))" -eq 1 ] || fail "status: $("$kivoq" status)"

# A fax goes out on a channel as on a modem's port.
make_page
job=$("$kivoq" send "$source_dir/tests/fixtures/kivoline/page.txt" 5551000) || fail "kivoq send"
timeout 150 "$kivoq" wait "$job" > /dev/null || fail "the job: $("$kivoq" show "$job")"
"$kivoq" show "$job" | grep -Eq "on $links/sip[01], from page 1, 1 pages? confirmed, delivered" ||
  fail "not sent on a channel: $("$kivoq" show "$job")"

# kivosip ends: told with its status, its channels shown as down, started
# again 5 s later; its second start reads as the first.
echo "exit 3" > "$tmp/sip-command"
for _ in $(seq 50); do grep -q "kivosip ended" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "port sip: kivosip ended (exit status 3); started again in 5 s" "$tmp/kivod.log" ||
  fail "the end is not told: $(grep kivosip "$tmp/kivod.log")"
grep -Fq "SIP not registered (kivosip ended, exit status 3; restarting in 5 s, at " <("$kivoq" status) || fail "status: $("$kivoq" status)"
for _ in $(seq 150); do [ "$(wc -l < "$tmp/sip-starts")" -ge 2 ] && break; sleep 0.1; done
[ "$(wc -l < "$tmp/sip-starts")" -eq 2 ] || fail "kivosip was not started again"
for _ in $(seq 50); do [ "$(grep -c 'port sip: 2 channels ready' "$tmp/kivod.log")" -eq 2 ] && break; sleep 0.1; done
[ "$(grep -c 'port sip: 2 channels ready' "$tmp/kivod.log")" -eq 2 ] || fail "the second start is not ready"

# kivod's stop ends kivosip with SIGTERM and waits for it.
read -r second_pid _ < <(tail -1 "$tmp/sip-starts")
stop_kivod
[ "$(cat "$tmp/sip-terminated" 2>/dev/null)" = "$second_pid" ] || fail "kivosip did not get SIGTERM"
! kill -0 "$second_pid" 2>/dev/null || fail "kivosip outlived kivod"
[ ! -e "$links/sip0" ] || fail "the links were left"
grep -q "port sip: kivosip ended (exit status 0)$" "$tmp/kivod.log" || fail "the stop's end is not told"
# A kivosip that keeps ending waits twice as long each time; a stop while
# it waits is at once.
starts() { wc -l < "$tmp/sip-starts"; }
wait_starts() {
  for _ in $(seq 100); do [ "$(starts)" -ge "$1" ] && return 0; sleep 0.1; done
  fail "kivosip was not started a ${1}th time"
}
start_kivod
wait_starts 3
echo "exit 4" > "$tmp/sip-command"
wait_starts 4
echo "exit 5" > "$tmp/sip-command"
for _ in $(seq 50); do grep -q "exit status 5" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "port sip: kivosip ended (exit status 4); started again in 5 s" "$tmp/kivod.log" || fail "no first wait"
grep -q "port sip: kivosip ended (exit status 5); started again in 10 s" "$tmp/kivod.log" || fail "no doubled wait"
# With no channel yet, kivoq status says why kivod serves no line.
"$kivoq" status | grep -Eqx "kivod serves no fax line: the SIP line is down: kivosip ended \(exit status 5\): kivosip: 127.0.0.1:5060 can not be bound: Address already in use; started again in 10 s, at [0-9]{2}:[0-9]{2}:[0-9]{2}" ||
  fail "status without a line: $("$kivoq" status)"
began=$(date +%s)
stop_kivod
[ $(($(date +%s) - began)) -le 3 ] || fail "the stop waited for kivosip's next start"
[ "$(starts)" -eq 4 ] || fail "kivosip was started while kivod stopped"

# A kivosip that does not end on SIGTERM is killed 10 s later: kivod's
# stop never hangs on it.
start_kivod
wait_starts 5
echo stubborn > "$tmp/sip-command"
for _ in $(seq 50); do [ ! -e "$tmp/sip-command" ] && break; sleep 0.1; done
began=$(date +%s)
stop_kivod
took=$(($(date +%s) - began))
[ "$took" -ge 9 ] && [ "$took" -le 20 ] || fail "the stop took $took s"
grep -q "port sip: kivosip has not ended 10 s after SIGTERM; killing it" "$tmp/kivod.log" || fail "no line for the kill"
grep -q "port sip: kivosip ended (killed by signal 9 (Killed))$" "$tmp/kivod.log" || fail "the kill's end is not told"
# Every line of kivod's names its port or job.
bad=$(grep -Ev '^kivod: (port [^ :]+( job [0-9]+)?|job [0-9]+)[: ]' "$tmp/kivod.log" |
  grep -Ev '^kivod: (serving [0-9]+ ports?, state in .*|stopped|.*, ending|cleanup: .* removed)$' || true)
[ -z "$bad" ] || fail "lines without a port or job in kivod's output: $bad"
echo PASS
