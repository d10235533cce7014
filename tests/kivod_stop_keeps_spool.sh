# A fax kept in the spool while kivod was down, whose preparation is cut
# by kivod stopping, stays in the spool for the next start instead of
# being dropped. A preparation cut by kivod stopping takes the Ghostscript
# it started and that program's temporary folder with it.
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

# A PostScript file that never ends: Ghostscript draws it until kivod stops.
# The kept fax goes first: it would hold this user's preparation slot (one
# user never has them all) for as long as its layout takes.
rm -f "$KIVO_STATE/spool/"*
mkdir "$tmp/tmpdir"
export TMPDIR=$tmp/tmpdir
printf '%%!PS\n{ 1 pop } loop\n' > "$tmp/loop.ps"
start_kivod -l "$tmp/modem"
"$kivoq" send "$tmp/loop.ps" 5559999 > /dev/null 2>&1 &
gs_pid=
for _ in $(seq 100); do
  gs_pid=$(pgrep -f -- "-sDEVICE=pbmraw .*$tmp/" | head -1 || true)
  [ -n "$gs_pid" ] && break
  sleep 0.1
done
[ -n "$gs_pid" ] || fail "Ghostscript did not start: $(tail -3 "$tmp/kivod.log")"
stop_kivod
for _ in $(seq 30); do
  kill -0 "$gs_pid" 2> /dev/null && [ "$(ps -o stat= -p "$gs_pid")" != Z ] || break
  sleep 0.1
done
if kill -0 "$gs_pid" 2> /dev/null && [ "$(ps -o stat= -p "$gs_pid")" != Z ]; then
  kill -9 "$gs_pid"
  fail "Ghostscript runs on after kivod stopped"
fi
left=$(find "$tmp" -name 'kivo-ps-*')
[ -z "$left" ] || fail "Ghostscript's temporary folder was left: $left"
echo PASS
