# Two ports: jobs submitted at once from four processes are spread over
# both lines and each is delivered exactly once, the far ends' pages those
# prepared, pel for pel. Then an incoming call is answered on the idle
# port while the other one sends.
# KIVOD_JOBS sets the number of jobs (bench/kivod_many_jobs.sh runs 100).
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
jobs=${KIVOD_JOBS:-8}
kivoline_limit=$((120 + jobs * 20))
make_config
make_page
start_line a --receive "$tmp/a-%d.tif"
start_line b --receive "$tmp/b-%d.tif"
start_kivod -l "$tmp/a" -l "$tmp/b"
for n in $(seq "$jobs"); do tiny_page "$tmp/page-$n.fax" "job $n"; done
# Four processes submit at once; each job has a number of its own.
submitters=()
for p in 1 2 3 4; do
  (for n in $(seq "$p" 4 "$jobs"); do
     "$kivoq" send -f "$tmp/page-$n.fax" "555$n" > "$tmp/job-$n" || echo "send $n failed" >> "$tmp/errors"
   done) &
  submitters+=($!)
done
wait "${submitters[@]}"
[ ! -s "$tmp/errors" ] || fail "$(cat "$tmp/errors")"
for n in $(seq "$jobs"); do
  timeout $((60 + jobs * 20)) "$kivoq" wait "$(cat "$tmp/job-$n")" > /dev/null || fail "job $n: $("$kivoq" show "$(cat "$tmp/job-$n")")"
done
"$kivoq" list > "$tmp/list.out"
[ "$(grep -c ' done 1/1 pages, 1 tries, 1 dials' "$tmp/list.out")" -eq "$jobs" ] || fail "list: $(cat "$tmp/list.out")"
# Each far-end file is one call; every page came once, exactly as made.
calls=0
for tif in "$tmp"/a-*.tif "$tmp"/b-*.tif; do
  [ -f "$tif" ] || continue
  calls=$((calls + 1))
  tifftopnm "$tif" 2>/dev/null > "$tmp/got.pbm"
  found=
  for n in $(seq "$jobs"); do
    g3topbm -reversebits "$tmp/page-$n.fax" 2>/dev/null | cmp -s - "$tmp/got.pbm" && found=$n && break
  done
  [ -n "$found" ] || fail "$tif is none of the pages sent"
  [ ! -e "$tmp/seen-$found" ] || fail "page of job $found received twice"
  touch "$tmp/seen-$found"
done
[ "$calls" -eq "$jobs" ] || fail "$calls calls for $jobs jobs"
ls "$tmp"/a-*.tif > /dev/null 2>&1 && ls "$tmp"/b-*.tif > /dev/null 2>&1 || fail "one port did all the work"
stop_kivod
for pid in "${line_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait "${line_pids[@]}" 2>/dev/null || true
line_pids=()

# An incoming call on port b while port a sends a letter.
make_kivosend_job
make_config
start_line a --receive "$tmp/out-%d.tif"
start_line b --send "$tmp/page.tif"
start_kivod -l "$tmp/a" -l "$tmp/b" -w 2
job=$("$kivoq" send "$tmp/letter.txt" 5551234) || fail "kivoq send"
timeout 150 "$kivoq" wait "$job" > /dev/null || fail "the letter: $("$kivoq" show "$job")"
"$kivoq" show "$job" | grep -q "on $tmp/a, from page 1, 3 pages confirmed, delivered" || fail "not sent on a"
for _ in $(seq 300); do
  ls "$KIVO_STATE"/received/*/*.pdf > /dev/null 2>&1 && grep -q "summary:.*result=ok" "$tmp/b.log" && break
  sleep 0.2
done
grep -q "answering a call" "$tmp/kivod.log" || fail "no call answered"
ls "$KIVO_STATE"/received/*/*.pdf > /dev/null 2>&1 || fail "no PDF of the received fax"
grep -q "summary:.*result=ok" "$tmp/b.log" || fail "the far sender's call failed"
# Both calls were under way at once: the incoming call was answered
# before the letter was done.
answered=$(grep -n "answering a call" "$tmp/kivod.log" | head -1 | cut -d: -f1)
done_at=$(grep -n "job $job: done" "$tmp/kivod.log" | head -1 | cut -d: -f1)
[ "$answered" -lt "$done_at" ] || fail "the call was answered only after the letter was sent"
grep -q "$(printf 'receive\t')" "$tmp/kivo.log" || fail "no received call in kivo.log"
# Its length is logged (fields: start, direction, port, peer, pages, seconds).
awk -F'\t' '$2 == "receive" && $6 > 0 { ok = 1 } END { exit !ok }' "$tmp/kivo.log" ||
  fail "the received call's length is not in kivo.log"
# kivod's output is one line per event, each with its port or job; the
# calls' own messages are in their files.
bad=$(grep -Ev '^kivod: (port [^ :]+( job [0-9]+)?|job [0-9]+)[: ]' "$tmp/kivod.log" |
  grep -Ev '^kivod: (serving [0-9]+ ports?, state in .*|stopped|.*, ending|cleanup: .* removed)$' || true)
[ -z "$bad" ] || fail "lines without a port or job in kivod's output: $bad"
for event in "port $tmp/a job $job: calling 5551234" "port $tmp/a job $job: connected to \".*\" at [0-9]+ bit/s" \
  "port $tmp/a job $job: page 3 confirmed" "port $tmp/a job $job: call ended: delivered" \
  "port $tmp/b: receiving page 1" "port $tmp/b: received/[^:]+: [0-9]+ pages?, "; do
  grep -Eq "^kivod: $event" "$tmp/kivod.log" || fail "no line for: $event"
done
grep -q "Initialization OK" "$KIVO_STATE/receiver-2.txt" || fail "the receiver's messages are not in its file"
stop_kivod
echo PASS
