# Who asks is told by the socket's peer credentials: a user sees, follows
# and cancels only their own jobs, a member of the group kivo sees every
# job, and kivoq reads documents with its user's rights only. Runs kivoq
# as other users (setpriv), so it needs root; skipped otherwise.
. "$2/tests/fixtures/kivoline/common.sh"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to run kivoq as other users"; exit 77; }
command -v setpriv > /dev/null || { echo "SKIP: no setpriv"; exit 77; }
. "$2/tests/fixtures/kivod/common.sh"
made_group=
cleanup_users() {
  [ -n "$made_group" ] && groupdel kivo 2> /dev/null
  cleanup_kivod
}
trap cleanup_users EXIT
if ! getent group kivo > /dev/null; then
  groupadd --system kivo || { echo "SKIP: the group kivo can not be made"; exit 77; }
  made_group=1
fi
kivo_gid=$(getent group kivo | cut -d: -f3)
chmod 755 "$tmp"
as() { local uid=$1 gid=$2; shift 2; setpriv --reuid "$uid" --regid "$gid" --clear-groups "$@"; }

make_config "RetryBusy 600"
tiny_page "$tmp/page.fax" "private"
mkdir "$tmp/alice"
cp "$tmp/page.fax" "$tmp/alice/page.fax"
chown -R 64001:64001 "$tmp/alice"
chmod 700 "$tmp/alice"
chmod 600 "$tmp/alice/page.fax"
start_line modem --receive "$tmp/rx-%d.tif" --outcome busy
start_kivod -l "$tmp/modem"

job=$(as 64001 64001 "$kivoq" send -f "$tmp/alice/page.fax" 5551234) || fail "alice's kivoq send"
as 64001 64001 "$kivoq" list | grep -q "^$job 5551234 " || fail "alice does not see her job"
[ -z "$(as 64002 64002 "$kivoq" list)" ] || fail "bob sees alice's job"
for request in show cancel wait; do
  status=0
  as 64002 64002 "$kivoq" "$request" "$job" > "$tmp/out" 2> "$tmp/err" || status=$?
  [ "$status" -eq 1 ] || fail "bob's kivoq $request: status $status"
  grep -qx "kivoq: no job $job" "$tmp/err" || fail "bob's kivoq $request: $(cat "$tmp/err")"
done
status=0
as 64002 64002 "$kivoq" send -f "$tmp/alice/page.fax" 5551234 2> "$tmp/err" || status=$?
[ "$status" -eq 1 ] || fail "bob sent alice's file: status $status"
grep -q "Permission denied" "$tmp/err" || fail "bob reading alice's file: $(cat "$tmp/err")"
as 64003 "$kivo_gid" "$kivoq" list | grep -q "^$job 5551234 .* 64001" || fail "a member of kivo does not see the job"
"$kivoq" list | grep -q "^$job " || fail "root does not see the job"
as 64001 64001 "$kivoq" cancel "$job" > "$tmp/out" || fail "alice cannot cancel her job"
# A job already dialling is cancelled once its call has ended.
for _ in $(seq 100); do [ "$(job_state "$job")" = cancelled ] && break; sleep 0.2; done
[ "$(job_state "$job")" = cancelled ] || fail "not cancelled: $("$kivoq" show "$job")"

# Received faxes are listed for root and the group kivo, as in the web
# page's inbox, newest first and found by the same search; anyone else is
# refused. What the far end sent reaches no terminal raw.
received=$KIVO_STATE/received
mkdir -p "$received/2026-12-13_074905" "$received/2026-12-14_081500"
printf '%s\n' '{"time": "2026-12-13T07:49:05", "remote_id": "ACME\u001b[2J SALES", "pages": 2, "refused": 0,
  "status": "received", "reason": "fax received", "pdf": "fax.pdf", "port": "/dev/ttyS0",
  "caller": "0301234567\r", "called": "5550100"}' > "$received/2026-12-13_074905/fax.json"
printf '%s\n' '{"time": "2026-12-14T08:15:00", "remote_id": "HARBOUR", "pages": 1, "refused": 0,
  "status": "incomplete", "reason": "the call broke off", "pdf": null, "port": "/dev/ttyS0",
  "caller": "", "called": ""}' > "$received/2026-12-14_081500/fax.json"
as 64003 "$kivo_gid" "$kivoq" faxes > "$tmp/faxes" || fail "a member of kivo: kivoq faxes failed"
[ "$(sed -n 1p "$tmp/faxes")" = '2026-12-14 08:15:00  from -  to -  "HARBOUR"  1 page  incomplete  2026-12-14_081500' ] ||
  fail "the newest fax: $(cat "$tmp/faxes")"
[ "$(sed -n 2p "$tmp/faxes")" = '2026-12-13 07:49:05  from 0301234567?  to 5550100  "ACME?[2J SALES"  2 pages  received  2026-12-13_074905' ] ||
  fail "the older fax: $(cat "$tmp/faxes")"
[ "$(wc -l < "$tmp/faxes")" -eq 2 ] || fail "not two faxes: $(cat "$tmp/faxes")"
! grep -q "$(printf '[\033\r]')" "$tmp/faxes" || fail "a control character printed"
"$kivoq" faxes -s acme | grep -q '"ACME?\[2J SALES"' || fail "root's search: $("$kivoq" faxes -s acme)"
[ "$("$kivoq" faxes -s acme | wc -l)" -eq 1 ] || fail "the search found more than ACME's"
"$kivoq" faxes -l 1 > "$tmp/faxes"
[ "$(sed -n 2p "$tmp/faxes")" = "(1 of 2 faxes shown; -o 1 shows the next)" ] || fail "a page of one: $(cat "$tmp/faxes")"
"$kivoq" faxes -o 1 | grep -q "2026-12-13_074905$" || fail "the second page: $("$kivoq" faxes -o 1)"
status=0
as 64001 64001 "$kivoq" faxes > "$tmp/out" 2> "$tmp/err" || status=$?
[ "$status" -eq 1 ] && [ ! -s "$tmp/out" ] || fail "alice's kivoq faxes: status $status, $(cat "$tmp/out")"
grep -qx "kivoq: received faxes are shown to root and the group kivo only" "$tmp/err" ||
  fail "alice's kivoq faxes: $(cat "$tmp/err")"
stop_kivod
echo PASS
