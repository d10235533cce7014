# kill -9 of kivod during a call: the call ends with it (no call outlives
# kivod), and the next start resumes the job at its first unconfirmed
# page, so a page confirmed before the kill is not sent again. A fax
# submitted while kivod is down is kept and sent when it starts.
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
kill -9 "$kivod_pid"
wait "$kivod_pid" 2>/dev/null || true
kivod_pid=
# The call's process ends with kivod and hangs up.
for _ in $(seq 100); do
  pgrep -f "^$tmp/kivod" > /dev/null || break
  sleep 0.1
done
! pgrep -f "^$tmp/kivod" > /dev/null || fail "a call outlived kivod"
tiny_page "$tmp/later.fax" "submitted while kivod was down"
status=0
"$kivoq" send -f "$tmp/later.fax" 5559999 > "$tmp/out" 2> "$tmp/err" || status=$?
[ "$status" -eq 4 ] || fail "kivoq send with kivod down: status $status: $(cat "$tmp/err")"
[ ! -s "$tmp/out" ] || fail "a kept fax printed a job number"
start_kivod -l "$tmp/modem"
for _ in $(seq 100); do
  later=$("$kivoq" list | grep " 5559999 " | cut -d' ' -f1)
  [ -n "$later" ] && break
  sleep 0.1
done
[ -n "$later" ] || fail "the kept fax was not queued: $("$kivoq" list)"
timeout 150 "$kivoq" wait "$later" > /dev/null || fail "the kept fax: $("$kivoq" show "$later")"
[ -z "$(ls "$KIVO_STATE/spool")" ] || fail "the spool still holds $(ls "$KIVO_STATE/spool")"
timeout 150 "$kivoq" wait "$job" > "$tmp/wait.out" || fail "kivoq wait: $(cat "$tmp/wait.out")"
"$kivoq" show "$job" > "$tmp/show.out"
grep -q "attempt 1: .* from page 1, 1 page confirmed, interrupted" "$tmp/show.out" || fail "show: $(cat "$tmp/show.out")"
grep -q "attempt 2: .* from page 2, 2 pages confirmed, delivered" "$tmp/show.out" || fail "show: $(cat "$tmp/show.out")"
pages=$KIVO_STATE/jobs/$job
same_pages "$tmp/rx-2.tif" "$pages/p002.fax" "$pages/p003.fax"
# What the first call left at the far end holds page 1 only (a page cut by
# the kill is not a page received).
n=$(tiffinfo "$tmp/rx-1.tif" 2>/dev/null | grep -c "^TIFF Directory" || true)
[ "$n" -le 1 ] || fail "the first call gave the far end $n pages"
stop_kivod
echo PASS
