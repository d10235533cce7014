# A port whose device is gone: the job it takes goes back to the queue at
# once, without a try or a dial, and is delivered on the working port while
# the dead one rests.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
kivoline_limit=180
make_config
start_line b --receive "$tmp/b-%d.tif"
# The dead port comes first: it is the first asked for the job.
start_kivod -l "$tmp/gone" -l "$tmp/b"
tiny_page "$tmp/page.fax" "dead port"
job=$("$kivoq" send -f "$tmp/page.fax" 5551234) || fail "kivoq send"
timeout 120 "$kivoq" wait "$job" > /dev/null || fail "job: $("$kivoq" show "$job")"
"$kivoq" list | grep -q ' done 1/1 pages, 1 tries, 1 dials' || fail "list: $("$kivoq" list)"
"$kivoq" show "$job" | grep -q "on $tmp/b, from page 1, 1 page confirmed, delivered" ||
  fail "not sent on b: $("$kivoq" show "$job")"
grep -q "port $tmp/gone job $job: calling 5551234" "$tmp/kivod.log" || fail "the dead port never took the job"
grep -q "port $tmp/gone: the port or its modem failed; not used for 30 s" "$tmp/kivod.log" ||
  fail "the dead port's failure was not logged"
[ "$(grep -c "port $tmp/gone job $job: calling" "$tmp/kivod.log")" -eq 1 ] || fail "the dead port took the job again"
ls "$tmp"/b-*.tif > /dev/null 2>&1 || fail "nothing received on b"
stop_kivod
echo PASS
