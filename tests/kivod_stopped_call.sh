# A call process stopped (SIGSTOP) after page 1 stops reporting progress:
# kivod ends it within a minute of its last report, with one log line
# that says why, and its retry resumes at page 2. Until then a call that
# moves octets reports progress every few seconds, so its slow pages are
# never cut (the unit tests check the watch on a fake clock).
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_kivosend_job
make_config "RetryFailed 1"
start_line modem --receive "$tmp/rx-%d.tif"
start_kivod -l "$tmp/modem"
job=$("$kivoq" send "$tmp/letter.txt" 5551234) || fail "kivoq send"
for _ in $(seq 600); do
  [ "$(confirmed "$job")" -ge 1 ] && break
  sleep 0.1
done
[ "$(confirmed "$job")" -eq 1 ] || fail "page 1 was not confirmed alone: $("$kivoq" show "$job")"
call=$(pgrep -P "$kivod_pid" || true)
[ "$(echo "$call" | wc -w)" -eq 1 ] || fail "not one call process below kivod: $call"
kill -STOP "$call"
stopped=$(date +%s)
for _ in $(seq 700); do
  grep -q "call ended: failed, no progress" "$tmp/kivod.log" && break
  sleep 0.1
done
ended=$(date +%s)
grep -q "call ended: failed, no progress for 50 s, ended by kivod" "$tmp/kivod.log" ||
  fail "the stopped call was not ended: $(tail -5 "$tmp/kivod.log")"
[ $((ended - stopped)) -le 60 ] || fail "the stopped call was ended after $((ended - stopped)) s"
! kill -0 "$call" 2>/dev/null || fail "the stopped call's process is still there"
# One line for the port: its call ended, and why (the job's own line
# follows, as after every call).
[ "$(grep -c "modem job $job: .*\(no progress\|reported nothing\)" "$tmp/kivod.log")" -eq 1 ] ||
  fail "not one line for the port: $(cat "$tmp/kivod.log")"
timeout 150 "$kivoq" wait "$job" > "$tmp/wait.out" || fail "kivoq wait: $(cat "$tmp/wait.out")"
"$kivoq" show "$job" > "$tmp/show.out"
grep -q "attempt 1: .* from page 1, 1 page confirmed, failed" "$tmp/show.out" || fail "first call: $(cat "$tmp/show.out")"
grep -q "attempt 2: .* from page 2, 2 pages confirmed, delivered" "$tmp/show.out" || fail "retry: $(cat "$tmp/show.out")"
pages=$KIVO_STATE/jobs/$job
same_pages "$tmp/rx-2.tif" "$pages/p002.fax" "$pages/p003.fax"
echo "stopped call ended after $((ended - stopped)) s"
stop_kivod
echo PASS
