# A submission is a job once, however often it arrives: sent again with
# the same id it is answered with the same job; kept in the spool and
# found there again after its job was made (kivod died before removing the
# file) it is removed, not queued twice. kivoq, when kivod closes the
# connection without an answer, asks whether the fax arrived. Only the
# mail gateway's user (or an address on MailAllow) names a report address.
# A send to a kivod without lines is queued, with a word about it.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_config "MailAllow alice@example.org"
chmod 755 "$tmp"
sock=$KIVO_STATE/kivod.sock

# client.py send ID [REPORT_TO] | find ID | fake FOUND: one request on the
# socket, its answer printed; "fake" plays a kivod that closes the first
# connection unanswered and answers the second (a find) with FOUND.
cat > "$tmp/client.py" <<'PY'
import json, os, socket, struct, sys

def frame(b):
    return struct.pack(">I", len(b)) + b

def read_frame(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
        if len(data) >= 4 and len(data) >= 4 + struct.unpack(">I", data[:4])[0]:
            return data

path = os.environ["KIVO_STATE"] + "/kivod.sock"
mode = sys.argv[1]
if mode == "fake":
    os.makedirs(os.path.dirname(path), exist_ok=True)
    srv = socket.socket(socket.AF_UNIX)
    srv.bind(path)
    srv.listen(2)
    print("ready", flush=True)
    c, _ = srv.accept()
    c.recv(65536)
    c.close()
    c, _ = srv.accept()
    asked = json.loads(read_frame(c)[4:])
    found = sys.argv[2] == "yes"
    answer = {"ok": True, "found": found}
    if found:
        answer["job"] = {"id": 77, "number": "5551234", "owner": 0, "state": "queued", "pages": 1}
    c.sendall(frame(json.dumps(answer).encode()))
    c.close()
    print(json.dumps(asked), flush=True)
    sys.exit(0)
s = socket.socket(socket.AF_UNIX)
s.connect(path)
if mode == "send":
    req = dict(op="send", number="5551234", files=["a.txt"], submission=sys.argv[2])
    if len(sys.argv) > 3:
        req["report_to"] = sys.argv[3]
    s.sendall(frame(json.dumps(req).encode()) + frame(b"hello\n"))
else:
    s.sendall(frame(json.dumps(dict(op="find", submission=sys.argv[2])).encode()))
print(read_frame(s)[4:].decode())
PY
client() { python3 "$tmp/client.py" "$@"; }
id_a=0123456789abcdef0123456789abcdef
id_b=fedcba9876543210fedcba9876543210

# kivoq after a lost answer: the fax found, or told not queued.
mkdir -p "$KIVO_STATE"
echo hello > "$tmp/a.txt"
for found in yes no; do
  rm -f "$sock"
  client fake "$found" > "$tmp/fake.out" &
  fake=$!
  for _ in $(seq 50); do [ -S "$sock" ] && break; sleep 0.1; done
  status=0
  "$kivoq" send "$tmp/a.txt" 5551234 > "$tmp/out" 2> "$tmp/err" || status=$?
  wait "$fake"
  grep -q '"op": "find", "submission": "[0-9a-f]\{32\}"' "$tmp/fake.out" || fail "kivoq did not ask: $(cat "$tmp/fake.out")"
  if [ "$found" = yes ]; then
    [ "$status" -eq 0 ] && [ "$(cat "$tmp/out")" = 77 ] || fail "found: status $status, $(cat "$tmp/out" "$tmp/err")"
  else
    [ "$status" -eq 3 ] && grep -q "the fax was not queued" "$tmp/err" || fail "not found: status $status, $(cat "$tmp/err")"
  fi
done
rm -f "$sock"

start_kivod --web 127.0.0.1:0
first=$(client send "$id_a")
echo "$first" | grep -q '"ok":true' || fail "send: $first"
again=$(client send "$id_a")
[ "$(echo "$again" | sed 's/.*"job":\([0-9]*\).*/\1/')" = "$(echo "$first" | sed 's/.*"job":\([0-9]*\).*/\1/')" ] ||
  fail "sent again: $again, first $first"
client find "$id_a" | grep -q '"found":true' || fail "find of a stored id"
client find "$id_b" | grep -q '"found":false' || fail "find of an id never sent"
[ "$("$kivoq" list | wc -l)" -eq 1 ] || fail "not one job: $("$kivoq" list)"
stop_kivod

# A kept fax taken in, then the same file found again at the next start.
"$kivoq" send "$tmp/a.txt" 5550100 2> "$tmp/err" && fail "kivoq send with kivod down did not keep the fax"
kept=$(ls "$KIVO_STATE/spool"/*.job)
cp -p "$kept" "$tmp/kept.copy"
start_kivod --web 127.0.0.1:0
for _ in $(seq 100); do [ -e "$kept" ] || break; sleep 0.1; done
stop_kivod
cp -p "$tmp/kept.copy" "$kept"
start_kivod --web 127.0.0.1:0
for _ in $(seq 100); do [ -e "$kept" ] || break; sleep 0.1; done
[ ! -e "$kept" ] || fail "the kept fax found again is still in the spool"
grep -q "kept submission .* removed: already job" "$tmp/kivod.log" || fail "no log line: $(cat "$tmp/kivod.log")"
[ "$("$kivoq" list | grep -c ' 5550100 ')" -eq 1 ] || fail "the kept fax is not one job: $("$kivoq" list)"

# With no fax line at all, a send says so and the job is queued all the same.
job=$("$kivoq" send "$tmp/a.txt" 5550101 2> "$tmp/err") || fail "send without a line: $(cat "$tmp/err")"
why="kivod was started without a fax port (-l DEVICE, FaxPorts or SipServer)"
grep -qF "kivoq: kivod serves no fax line: $why; the job waits until it is started with one" "$tmp/err" ||
  fail "no word of the missing line: $(cat "$tmp/err")"
"$kivoq" list | grep -q "^$job 5550101 queued " || fail "the job is not queued: $("$kivoq" list)"
[ "$("$kivoq" status)" = "kivod serves no fax line: $why" ] || fail "status: $("$kivoq" status)"

# The report address: anyone's on MailAllow; another only from root,
# kivod's own user or the mail gateway's.
if [ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null; then
  as_user() { setpriv --reuid 64001 --regid 64001 --clear-groups "$@"; }
  chmod 755 "$KIVO_STATE"
  chmod 666 "$sock"
  out=$(as_user /usr/bin/python3 "$tmp/client.py" send 11111111111111111111111111111111 mallory@example.com)
  echo "$out" | grep -q "only the mail gateway may name the report's address" || fail "another user's address: $out"
  out=$(as_user /usr/bin/python3 "$tmp/client.py" send 22222222222222222222222222222222 alice@example.org)
  echo "$out" | grep -q '"ok":true' || fail "an address on MailAllow: $out"
  out=$(as_user /usr/bin/python3 "$tmp/client.py" find "$id_a")
  echo "$out" | grep -q '"found":false' || fail "another user found root's submission: $out"
fi
out=$(client send 33333333333333333333333333333333 mallory@example.com)
echo "$out" | grep -q '"ok":true' || fail "root's address: $out"
stop_kivod
echo PASS
