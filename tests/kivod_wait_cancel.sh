# A client waiting for a job is answered when another cancels it: the
# cancel ends the job for every waiter, not only in the store, and posts
# its end to the job's webhook on loopback, signed with the secret its
# owner made. A cancel during a call ends the call, logged as cancelled.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_config
tiny_page "$tmp/page.fax" "wait"
python3 "$2/tests/fixtures/kivod/webhook_receiver.py" "$tmp/hook.port" "$tmp/hook.secret" "$tmp/hook.log" 200 &
hook_pid=$!
trap 'kill "$hook_pid" 2>/dev/null; cleanup_kivod' EXIT
for _ in $(seq 100); do [ -s "$tmp/hook.port" ] && break; sleep 0.1; done
hook=http://127.0.0.1:$(cat "$tmp/hook.port")/job
start_kivod -l "$tmp/gone"
if "$kivoq" send --webhook http://example.org/job -f "$tmp/page.fax" 5551234 2> "$tmp/bad.out"; then
  fail "a webhook off this machine over http was taken"
fi
grep -q "^kivoq: .*--webhook: " "$tmp/bad.out" || fail "the refused webhook: $(cat "$tmp/bad.out")"
"$kivoq" webhook-secret "$hook" > "$tmp/hook.secret" || fail "kivoq webhook-secret: $(cat "$tmp/hook.secret")"
job=$("$kivoq" send --webhook "$hook" -f "$tmp/page.fax" 5551234) || fail "send"
# The only port is gone: its first try rests it, and the job waits queued.
for _ in $(seq 50); do grep -q "not used for" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "not used for" "$tmp/kivod.log" || fail "the port did not rest"
( s=0; timeout 20 "$kivoq" wait "$job" > "$tmp/wait.out" 2>&1 || s=$?; echo "status $s" >> "$tmp/wait.out" ) &
w=$!
# The wait is asked first: its client then waits for the job's end.
sleep 0.5
"$kivoq" cancel "$job" || fail "cancel"
wait $w
grep -q "status 1" "$tmp/wait.out" || fail "the wait was not answered: $(cat "$tmp/wait.out")"
grep -q "^$job 5551234 cancelled" "$tmp/wait.out" || fail "the wait did not tell the job: $(cat "$tmp/wait.out")"
grep -q "job $job cancelled" "$tmp/kivod.log" || fail "the cancel was not logged"
for _ in $(seq 100); do [ -s "$tmp/hook.log" ] && break; sleep 0.1; done
grep -q "^200 signed {\"event\":\"job.ended\",\"job\":{.*\"id\":$job,.*\"state\":\"cancelled\"" "$tmp/hook.log" ||
  fail "the job's webhook: $(cat "$tmp/hook.log" 2>/dev/null)"
grep -q "webhook [0-9]* (job/$job) to $hook: try 1: delivered" "$tmp/kivod.log" ||
  fail "the webhook's try in the log: $(grep webhook "$tmp/kivod.log")"
stop_kivod

# A job cancelled while its call rings unanswered: the call ends at once,
# and the call log says it was cancelled.
start_line modem --receive "$tmp/rx-%d.tif" --outcome no-answer
start_kivod -l "$tmp/modem"
job=$("$kivoq" send -f "$tmp/page.fax" 5551234) || fail "send"
for _ in $(seq 100); do grep -q "job $job: calling" "$tmp/kivod.log" && break; sleep 0.1; done
sleep 2
"$kivoq" cancel "$job" || fail "cancel during the call"
for _ in $(seq 100); do grep -q "job $job: call ended" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "job $job: call ended: cancelled" "$tmp/kivod.log" || fail "the call did not end: $(cat "$tmp/kivod.log")"
[ "$(tail -1 "$tmp/kivo.log" | cut -f 2,4,9,10)" = "$(printf 'send\t5551234\t14\tcancelled')" ] ||
  fail "kivo.log: $(cat "$tmp/kivo.log")"
stop_kivod
echo PASS
