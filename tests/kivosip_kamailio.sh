# The SIP line's SIP part against kamailio on loopback: two user agents
# register (one with digest authentication; a wrong password is refused),
# one calls the other through kamailio (INVITE, 180, 200, ACK, BYE), the
# called side sees the caller and the number called, a call to a user
# nobody registered ends with 404, and one the caller gives up while it
# rings ends with 487 on the called side. Before all that, the called side
# gets malformed SIP and an INVITE straight from a stranger, which it
# refuses.
set -euo pipefail
build=$1
source_dir=$2
check=$build/sip/kivosip-callcheck
[ -x "$check" ] || { echo "SKIP: $check not built (no libre)"; exit 77; }
command -v kamailio >/dev/null || { echo "missing: kamailio (run tools/setup-debian)"; exit 1; }
tmp=$(mktemp -d)
kamailio_pid=
cleanup() {
  [ -n "$kamailio_pid" ] && kill "$kamailio_pid" 2>/dev/null && wait "$kamailio_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$tmp"/*.log; do [ -f "$log" ] && { echo "--- $log"; tail -30 "$log"; }; done
  exit 1
}
source "$source_dir/tests/fixtures/sip/kamailio.sh"
start_kamailio
port=$kamailio_port
timeout 30 "$check" "127.0.0.1:$port" > "$tmp/check.log" 2>&1 || fail "kivosip-callcheck: status $?"
cat "$tmp/check.log"
grep -q "^100 with a wrong password: 401 " "$tmp/check.log" || fail "the wrong password was not refused with 401"
grep -q "^incoming call from 100 to 200$" "$tmp/check.log" || fail "the called side did not see caller and number"
grep -q "a call not from the SIP server refused" "$tmp/check.log" || fail "the stranger's call was not refused"
grep -q "^called: call over, status 487$" "$tmp/check.log" || fail "a cancelled call did not end with 487"
echo PASS
