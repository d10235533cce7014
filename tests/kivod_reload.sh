# kivod reads kivo.cfg again on SIGHUP and drains on SIGUSR1, with one
# call in progress all along: kivod sends a two-page job from port a to its
# own port b (kivoline --pair), a third port c finds every number busy.
# While the call goes on, a SIGHUP changes RetryBusy and the Route of
# received faxes: a job that then meets the busy line is due again after
# the new RetryBusy, and the fax the call brings in goes to the new
# folder. A kivo.cfg with a broken line changes nothing and kivod serves
# on, the line named in its log. SIGUSR1 then drains: the call goes on to
# its end, nothing new starts, and kivod ends with status 75.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_page
pbmtog3 -reversebits < "$tmp/page.pbm" > "$tmp/p1.fax" 2> /dev/null
cp "$tmp/p1.fax" "$tmp/p2.fax"
tiny_page "$tmp/tiny.fax" "busy"
mkdir "$tmp/old" "$tmp/new"
make_config "RetryBusy 900" "Route line=b -> folder:$tmp/old"
start_line a --pair --link-b "$tmp/b"
for _ in $(seq 50); do [ -L "$tmp/b" ] && break; sleep 0.1; done
start_line c --receive "$tmp/c-%d.tif" --outcome busy
start_kivod -l "$tmp/a" -l "$tmp/b" -l "$tmp/c" -w 1

wait_log() {
  for _ in $(seq "${2:-600}"); do
    grep -qF -- "$1" "$tmp/kivod.log" && return 0
    sleep 0.1
  done
  fail "no '$1' in kivod's log: $(cat "$tmp/kivod.log")"
}

job=$("$kivoq" send -f "$tmp/p1.fax" "$tmp/p2.fax" 5550001) || fail "kivoq send"
wait_log "$tmp/b: answering a call"
make_config "RetryBusy 3" "Route line=b -> folder:$tmp/new"
kill -HUP "$kivod_pid"
wait_log "SIGHUP: kivo.cfg read again"
grep -q "SIGHUP: kivo.cfg read again; .*nothing waits for a restart" "$tmp/kivod.log" ||
  fail "the reload's line: $(grep SIGHUP "$tmp/kivod.log")"

# The busy line: its job is due again in RetryBusy's new 3 s, not 900.
busy=$("$kivoq" send -f "$tmp/tiny.fax" 5550002) || fail "kivoq send"
for _ in $(seq 300); do
  "$kivoq" show "$busy" | grep -q "attempt 1: .*busy" && break
  sleep 0.1
done
"$kivoq" show "$busy" > "$tmp/busy.out"
grep -q "attempt 1: .* on $tmp/c.*busy" "$tmp/busy.out" || fail "the busy job: $(cat "$tmp/busy.out")"
due=$("$kivoq" list | sed -n "s/^$busy .*, next try \([0-9-]* [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\).*/\1/p")
due_s=$(date -d "$due" +%s) || fail "no next try: $("$kivoq" list)"
[ $((due_s - $(date +%s))) -le 30 ] || fail "next try at $due: RetryBusy 900 still"
"$kivoq" cancel "$busy" > /dev/null || fail "cancel"

# A broken line: the running settings stay, kivod serves on.
printf '%s\n' "Route line=b -> print:a;b" >> "$tmp/kivo.cfg"
kill -HUP "$kivod_pid"
wait_log "SIGHUP: the settings stay as they were: $tmp/kivo.cfg: line $(wc -l < "$tmp/kivo.cfg"): Route: print:a;b"
"$kivoq" list > /dev/null || fail "kivod ended after a broken reload"
[ "$(job_state "$job")" = sending ] || fail "the call did not go on: $("$kivoq" show "$job")"

# The drain: the call ends as it would, then kivod, with status 75.
kill -USR1 "$kivod_pid"
wait_log "SIGUSR1: draining"
status=0
timeout 120 tail --pid="$kivod_pid" -f /dev/null || fail "kivod did not end after the drain"
wait "$kivod_pid" || status=$?
kivod_pid=
[ "$status" -eq 75 ] || fail "kivod ended with $status after the drain: $(tail -5 "$tmp/kivod.log")"
grep -q "job $job: done (.*), 2 of 2 pages confirmed" "$tmp/kivod.log" || fail "the call was cut: $(cat "$tmp/kivod.log")"
[ "$(ls "$tmp/new" | wc -l)" -eq 1 ] && [ -z "$(ls "$tmp/old")" ] ||
  fail "the fax went to $(ls "$tmp/old" "$tmp/new")"
sed -n '/SIGUSR1: draining/,$p' "$tmp/kivod.log" | grep -q "drained: no call under way" || fail "no drain's end"
! sed -n '/SIGUSR1: draining/,$p' "$tmp/kivod.log" | grep -q "answering a call\|wanted for a job" ||
  fail "the drain started something: $(cat "$tmp/kivod.log")"
echo PASS
