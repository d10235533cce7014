# A port whose device is gone: kivoq status shows it out of order with the
# reason (not idle) from the start; the job it takes goes back to the queue
# at once, without a try or a dial, and is delivered on the working port
# while the dead one rests.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
kivoline_limit=180
make_config
# A line kivod cannot read stops its start, named by its number: prose
# whose '#' was lost, a value with a unit. A comment is read as one.
cp "$tmp/kivo.cfg" "$tmp/good.cfg"
n=$(($(wc -l < "$tmp/good.cfg") + 2))
for bad in "Initial settings for the modem|\"Initial\" is not a setting" \
           "KeepReceivedDays 30days|KeepReceivedDays: \"30days\" is not a whole number of 0 or more"; do
  { cat "$tmp/good.cfg"; echo "# the office modem, set up by the dealer"; echo "${bad%%|*}"; } > "$tmp/kivo.cfg"
  status=0
  "$tmp/kivod" -l "$tmp/b" > "$tmp/bad.out" 2>&1 || status=$?
  [ "$status" -eq 1 ] && [ "$(cat "$tmp/bad.out")" = "kivod: $tmp/kivo.cfg: line $n: ${bad#*|}" ] ||
    fail "kivod with \"${bad%%|*}\": status $status, $(cat "$tmp/bad.out")"
done
cp "$tmp/good.cfg" "$tmp/kivo.cfg"
start_line b --receive "$tmp/b-%d.tif"
# The dead port comes first: it is the first asked for the job.
start_kivod -l "$tmp/gone" -l "$tmp/b"
down="$tmp/gone: out of order: the modem device $tmp/gone can not be opened"
for _ in $(seq 100); do "$kivoq" status | grep -qF "$down" && break; sleep 0.1; done
"$kivoq" status | grep -qF "$down" || fail "the dead port's status: $("$kivoq" status)"
"$kivoq" status | grep -qF "$tmp/b: idle" || fail "the working port's status: $("$kivoq" status)"
grep -qF "port $tmp/gone: serves no calls: the modem device $tmp/gone can not be opened" "$tmp/kivod.log" ||
  fail "the dead port's reason is not logged"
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
