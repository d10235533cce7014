# kivoq delete of an ended job and delete-fax of a received fax, refused
# for a job that has not ended and for names that are no fax; the cleanup
# shortly after kivod's start removes a fax older than KeepReceivedDays and
# says so in one line, keeping a recent one.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_config "KeepReceivedDays 30" "KeepJobsDays 30"
tiny_page "$tmp/page.fax" "keep"
received=$KIVO_STATE/received
old=2020-01-02_030405
recent=$(date +%Y-%m-%d_%H%M%S)
for name in "$old" "$recent"; do
  mkdir -p "$received/$name"
  printf '{"time":"%s","remote_id":"x","pages":1,"refused":0,"status":"received","reason":"r","pdf":null}\n' \
    "$name" > "$received/$name/fax.json"
done
start_kivod -l "$tmp/gone"
job=$("$kivoq" send -f "$tmp/page.fax" 5551234) || fail "send"
s=0; "$kivoq" delete "$job" 2> "$tmp/err" || s=$?
[ "$s" -eq 1 ] && grep -q "has not ended" "$tmp/err" || fail "a queued job was deleted: $s $(cat "$tmp/err")"
"$kivoq" cancel "$job" > /dev/null || fail "cancel"
[ "$("$kivoq" delete "$job")" = "job $job: deleted" ] || fail "delete"
[ ! -e "$KIVO_STATE/jobs/$job" ] || fail "the job's folder is left"
"$kivoq" list | grep -q "^$job " && fail "the deleted job is listed"
s=0; "$kivoq" delete "$job" 2> "$tmp/err" || s=$?
[ "$s" -eq 1 ] && grep -q "no job $job" "$tmp/err" || fail "deleted twice: $s"
for bad in ../jobs "" "a b"; do
  s=0; "$kivoq" delete-fax "$bad" 2> /dev/null || s=$?
  [ "$s" -eq 2 ] || fail "delete-fax '$bad': $s"
done
s=0; "$kivoq" delete-fax 2026-01-01_000000 2> "$tmp/err" || s=$?
[ "$s" -eq 1 ] && grep -q "no received fax 2026-01-01_000000" "$tmp/err" || fail "no such fax: $s $(cat "$tmp/err")"

# The cleanup, five seconds after the start.
for _ in $(seq 150); do grep -q "cleanup:" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "kivod: cleanup: 1 received fax (kept 30 days) and 0 ended jobs (kept 30 days) removed" "$tmp/kivod.log" ||
  fail "cleanup line: $(cat "$tmp/kivod.log")"
[ ! -e "$received/$old" ] && [ -e "$received/$recent" ] || fail "the wrong faxes were removed"
if "$kivoq" list > /dev/null && [ "$(id -u)" -eq 0 ]; then
  [ "$("$kivoq" delete-fax "$recent")" = "received fax $recent: deleted" ] || fail "delete-fax"
  [ ! -e "$received/$recent" ] || fail "the fax is left"
  grep -q "received fax $recent deleted by uid 0" "$tmp/kivod.log" || fail "the delete was not logged"
fi
stop_kivod
echo PASS
