# A fax kept in the spool while kivod was down, whose preparation is cut
# by kivod stopping, stays in the spool for the next start instead of
# being dropped.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
# The long text below makes some 4,500 pages: within the limit here.
make_config "MaxPages 10000"
start_line modem --receive "$tmp/rx-%d.tif"
# A first start makes the state folder and its spool.
start_kivod -l "$tmp/modem"
stop_kivod
# A long text: its layout takes far longer than kivod's start.
for i in $(seq 200000); do echo "Line $i of a long letter that takes a while to lay out"; done > "$tmp/long.txt"
status=0
"$kivoq" send "$tmp/long.txt" 5559999 2> "$tmp/err" || status=$?
[ "$status" -eq 4 ] || fail "kivoq send with kivod down: status $status: $(cat "$tmp/err")"
kept=$(ls "$KIVO_STATE/spool")
start_kivod -l "$tmp/modem"
stop_kivod
grep -q "kept submission .*kivod is stopping" "$tmp/kivod.log" || fail "the preparation was not cut: $(cat "$tmp/kivod.log")"
[ "$(ls "$KIVO_STATE/spool")" = "$kept" ] || fail "the kept fax is gone from the spool"
echo PASS
