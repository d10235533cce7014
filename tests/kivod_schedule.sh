# Sending later, by priority, changed and sent again, through kivod without
# a call (its only port is gone): a job for later waits with its due time
# shown; alter changes its time, priority, tries, kill time and number;
# bad times and priorities are usage errors; an ended job is resent with
# its pages (the same files, linked), to the same or another number; and
# another user can neither change nor resend it.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_config
tiny_page "$tmp/page.fax" "later"
start_kivod -l "$tmp/gone"

# Each bad word: status 2 and one line, nothing queued.
later=$(date -d '+2 hours' +%Y-%m-%dT%H:%M)
for words in "-a 25:00" "-a 2026-02-30T10:00" "-a $(date -d '+400 days' +%Y-%m-%dT%H:%M)" "-P 0" "-P 10" \
  "-t 0" "-k 3w" "-a $later -k 1:00" "-a"; do
  status=0
  # shellcheck disable=SC2086
  "$kivoq" send $words -f "$tmp/page.fax" 5551234 > "$tmp/out" 2> "$tmp/err" || status=$?
  [ "$status" -eq 2 ] || fail "send $words: status $status"
  [ "$words" = "-a" ] || [ "$(wc -l < "$tmp/err")" -eq 1 ] || fail "send $words: $(cat "$tmp/err")"
done
[ -z "$("$kivoq" list)" ] || fail "a refused send was queued: $("$kivoq" list)"

job=$("$kivoq" send -a "$later" -P 3 -f "$tmp/page.fax" 5551234) || fail "send -a"
due=$(date -d "${later/T/ }" '+%Y-%m-%d %H:%M:00')
"$kivoq" list | grep -q "^$job 5551234 queued .*, next try $due" || fail "list: $("$kivoq" list)"
"$kivoq" show "$job" | grep -q "priority 3" || fail "show: $("$kivoq" show "$job")"

# Changed while it waits: what is named changes, the rest stays.
later2=$(date -d '+3 hours' +%Y-%m-%dT%H:%M)
"$kivoq" alter "$job" -a "$later2" -P 9 -t 2 -k 2d -n 5559876 > "$tmp/out" || fail "alter"
grep -qx "job $job: changed" "$tmp/out" || fail "alter said: $(cat "$tmp/out")"
due2=$(date -d "${later2/T/ }" '+%Y-%m-%d %H:%M:00')
kill=$(date -d "${later2/T/ } 2 days" '+%Y-%m-%d %H:%M:00')
"$kivoq" show "$job" > "$tmp/show"
grep -q "^$job 5559876 queued .*, next try $due2" "$tmp/show" || fail "after alter: $(cat "$tmp/show")"
grep -q "priority 9, at most 2 tries, given up after $kill" "$tmp/show" || fail "after alter: $(cat "$tmp/show")"
grep -q "kivod: job $job changed" "$tmp/kivod.log" || fail "the change was not logged"
for words in "" "-P 12" "-n 12;34" "-x 1"; do
  status=0
  # shellcheck disable=SC2086
  "$kivoq" alter "$job" $words > /dev/null 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "alter $words was taken"
done
status=0
"$kivoq" resend "$job" 2> "$tmp/err" || status=$?
[ "$status" -eq 1 ] && grep -q "has not ended" "$tmp/err" || fail "a waiting job resent: $status $(cat "$tmp/err")"

# Ended: no more changes; sent again as new jobs with the same pages.
"$kivoq" cancel "$job" > /dev/null || fail "cancel"
status=0
"$kivoq" alter "$job" -P 1 2> "$tmp/err" || status=$?
[ "$status" -eq 1 ] && grep -qx "kivoq: job $job has already ended" "$tmp/err" ||
  fail "an ended job changed: $status $(cat "$tmp/err")"
again=$("$kivoq" resend "$job") || fail "resend"
other=$("$kivoq" resend "$job" 5550100) || fail "resend to another number"
[ "$again" -gt "$job" ] && [ "$other" -gt "$again" ] || fail "resend made $again and $other"
"$kivoq" show "$again" | grep -Eq "^$again 5559876 (queued|sending) 0/1 pages" || fail "resent: $("$kivoq" show "$again")"
"$kivoq" show "$other" | grep -Eq "^$other 5550100 (queued|sending) 0/1 pages" || fail "resent: $("$kivoq" show "$other")"
"$kivoq" show "$job" | grep -q "^$job 5559876 cancelled" || fail "the old job changed: $("$kivoq" show "$job")"
[ "$(stat -c %i "$KIVO_STATE/jobs/$job/p001.fax")" = "$(stat -c %i "$KIVO_STATE/jobs/$other/p001.fax")" ] ||
  fail "the page was not linked"
status=0
"$kivoq" resend "$job" '12;rm' 2> /dev/null || status=$?
[ "$status" -eq 1 ] || fail "a bad number was taken: $status"
status=0
"$kivoq" resend 999 2> "$tmp/err" || status=$?
[ "$status" -eq 1 ] && grep -qx "kivoq: no job 999" "$tmp/err" || fail "resend of no job: $(cat "$tmp/err")"

# A job no line takes before its kill time ends then as failed, reported.
soon=$(date -d '+3 seconds' +%Y-%m-%dT%H:%M:%S)
expiring=$("$kivoq" send -k "$soon" -f "$tmp/page.fax" 5551234 2> /dev/null) || fail "send -k"
for _ in $(seq 100); do
  [ "$(job_state "$expiring")" = failed ] && break
  sleep 0.1
done
"$kivoq" show "$expiring" | grep -q "^$expiring 5551234 failed .*not sent before its kill time" ||
  fail "past its kill time: $("$kivoq" show "$expiring")"
grep -q "kivod: job $expiring: failed (not sent before its kill time)" "$tmp/kivod.log" || fail "not logged"

# Another user sees no such job to change or resend.
if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
  chmod 755 "$tmp"
  for request in "alter $again -P 1" "resend $job"; do
    status=0
    # shellcheck disable=SC2086
    setpriv --reuid 64002 --regid 64002 --clear-groups "$kivoq" $request 2> "$tmp/err" || status=$?
    [ "$status" -eq 1 ] && grep -q "no job" "$tmp/err" || fail "another user's $request: $status $(cat "$tmp/err")"
  done
fi
stop_kivod
echo PASS
