# Requests of every wrong shape (fields of the wrong JSON type, missing
# fields, huge and partial frames, a submission cut short) each get an
# error answer or a closed connection, and kivod serves the next client.
# The same bytes kept in the spool are moved aside to spool/rejected/ at
# the next start, which goes on.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_config
start_line modem --receive "$tmp/rx-%d.tif"
start_kivod -l "$tmp/modem"

# hostile.py MODE: MODE "socket" sends each case to kivod and prints one
# line per case; MODE "spool" writes each case as a kept submission.
cat > "$tmp/hostile.py" <<'PY'
import json, os, socket, struct, sys

def frame(b):
    return struct.pack(">I", len(b)) + b

def req(**fields):
    return frame(json.dumps(fields).encode())

send = dict(op="send", number="5551234", files=["a.txt"])
cases = {
    "number_type": req(**dict(send, number=5551234)),
    "notify_list": req(**dict(send, notify=["x"])),
    "options_number": req(**dict(send, options=5)),
    "options_text": req(**dict(send, options={"fine": "yes"})),
    "files_missing": req(op="send", number="1"),
    "files_type": req(op="send", number="1", files=[1, 2]),
    "report_to_type": req(**dict(send, report_to={"a": 1})),
    "job_text": req(op="show", job="1"),
    "no_digit": req(**dict(send, number="+ -")) + frame(b"a letter"),
    "op_missing": req(job=1),
    "not_json": frame(b"\xff\xfe{{"),
    "not_utf8_op": frame(b'{"op":"\xff\xfe"}'),
    "not_utf8_name": req(op="send", number="x", files=["a"]).replace(b'"a"', b'"\xff"'),
    "huge_frame": b"\x7f\xff\xff\xff" + b"x" * 100,
    "partial_frame": b"\x00\x00\x10\x00" + b"{" * 10,
    "cut_submission": req(**dict(send, files=["a", "b"])) + frame(b"%!PS") + b"\x00\x00",
}

mode, where = sys.argv[1], sys.argv[2]
for name, data in cases.items():
    if mode == "spool":
        with open(os.path.join(where, name + ".job"), "wb") as f:
            f.write(data)
        continue
    # A client that sent only part of a frame is waited for: it leaves
    # after two seconds, as a stuck client's connection would be cut.
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(2)
    s.connect(where)
    answer, state = b"", "closed"
    try:
        s.sendall(data)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    except socket.timeout:
        state = "waited"
    except OSError:
        pass
    s.close()
    if len(answer) >= 4:
        body = json.loads(answer[4:])
        print(name, "answered" if body.get("ok") is False else "ok?", body.get("error", "").strip())
    else:
        print(name, state)
PY

python3 "$tmp/hostile.py" socket "$KIVO_STATE/kivod.sock" > "$tmp/answers" 2> "$tmp/hostile.log" ||
  fail "the hostile client failed: $(cat "$tmp/hostile.log")"
[ "$(wc -l < "$tmp/answers")" -eq 16 ] || fail "not every case was answered or closed: $(cat "$tmp/answers")"
# Whole frames are answered; a partial frame is waited for, then dropped.
grep -v "^partial_frame\|^cut_submission" "$tmp/answers" | grep -v " answered " && fail "a whole request was not refused"
grep -q "^partial_frame waited$" "$tmp/answers" || fail "partial frame: $(cat "$tmp/answers")"
grep -q "^cut_submission waited$" "$tmp/answers" || fail "cut submission: $(cat "$tmp/answers")"
grep -q "^number_type answered number: not text" "$tmp/answers" || fail "number: $(cat "$tmp/answers")"
bad_number=$(sed -n 's/^no_digit answered //p' "$tmp/answers")
[ -n "$bad_number" ] || fail "a number without a digit: $(cat "$tmp/answers")"
grep -q "^options_text answered options: fine: not true or false" "$tmp/answers" || fail "options: $(cat "$tmp/answers")"
# A client stuck in the middle of a frame is closed by kivod after a few
# seconds; one that keeps sending is not.
python3 - "$KIVO_STATE/kivod.sock" <<'PY' || fail "a stuck client was not closed"
import socket, sys, time
stuck = socket.socket(socket.AF_UNIX)
stuck.connect(sys.argv[1])
stuck.sendall(b"\x00\x00\x10\x00{")
stuck.settimeout(15)
start = time.time()
assert stuck.recv(100) == b"", "an answer to half a frame"
assert 3 < time.time() - start < 12, time.time() - start
PY
# One user's connections are capped: the one over is told to come back
# later, and closing the others frees the way.
python3 - "$KIVO_STATE/kivod.sock" <<'PY' || fail "the clients of one user are not capped"
import json, socket, struct, sys
held = []
for _ in range(64):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    held.append(s)
over = socket.socket(socket.AF_UNIX)
over.settimeout(5)
over.connect(sys.argv[1])
answer = over.recv(4096)
body = json.loads(answer[4:])
assert body["ok"] is False and body["again"] is True, body
for s in held:
    s.close()
PY
sleep 1
"$kivoq" list > /dev/null || fail "no client is served once the others left"
kill -0 "$kivod_pid" || fail "kivod ended"
"$kivoq" list > /dev/null || fail "kivod serves no next client"
[ -z "$(ls "$KIVO_STATE/jobs" 2>/dev/null)" ] || fail "a job was left: $(ls "$KIVO_STATE/jobs")"

# The same bytes in the spool: moved aside, one line each, and kivod starts.
stop_kivod
python3 "$tmp/hostile.py" spool "$KIVO_STATE/spool"
# A sparse file that costs no disk but holds five documents of 60 MB:
# judged by what it holds, over the user's budget, never read whole.
python3 - "$KIVO_STATE/spool/sparse.job" <<'PY'
import json, struct, sys
request = json.dumps({"op": "send", "number": "5551234", "files": ["d"] * 5}).encode()
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack(">I", len(request)) + request)
    for _ in range(5):
        f.write(struct.pack(">I", 60 << 20))
        f.seek(60 << 20, 1)
    f.truncate()
PY
start_kivod -l "$tmp/modem"
"$kivoq" list > /dev/null || fail "kivod does not serve after its start"
[ -z "$(ls "$KIVO_STATE/spool" | grep '\.job$')" ] || fail "kept files left in the spool: $(ls "$KIVO_STATE/spool")"
[ "$(ls "$KIVO_STATE/spool/rejected" | wc -l)" -eq 17 ] || fail "not all moved aside: $(ls "$KIVO_STATE/spool/rejected")"
[ "$(grep -c "moved to .*spool/rejected/" "$tmp/kivod.log")" -eq 17 ] || fail "not one log line each"
grep -q "sparse.job moved to .*more than a user's budget" "$tmp/kivod.log" || fail "the sparse file was not judged by what it holds"
grep -q "number_type.job moved to .*: number: not text" "$tmp/kivod.log" || fail "the reason is not told"
grep -F "no_digit.job moved to" "$tmp/kivod.log" | grep -qF ": $bad_number" || fail "the refusal is not told"
# A second start takes nothing from rejected/ again.
stop_kivod
start_kivod -l "$tmp/modem"
[ "$(grep -c "moved to .*spool/rejected/" "$tmp/kivod.log")" -eq 17 ] || fail "rejected files were taken again"
stop_kivod
echo PASS
