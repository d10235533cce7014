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
[ "$(job_state "$job")" = cancelled ] || fail "not cancelled: $("$kivoq" show "$job")"
stop_kivod
echo PASS
