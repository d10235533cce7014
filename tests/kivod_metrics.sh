# kivod's /metrics page (MetricsListen, on a free loopback port): promtool
# finds it valid, and its counters move with a call (the far end busy: a
# short call), the job's preparation and the queue. The endpoint reads
# outside bytes: hostile requests get their status and are closed, held
# connections are capped and timed out, and none of it stops kivod's loop
# (kivoq is answered meanwhile).
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
command -v promtool > /dev/null || { echo "missing: promtool (prometheus: run tools/setup-debian)"; exit 1; }
make_config "MetricsListen 127.0.0.1:0" "RetryBusy 600" "MaxDials 1"
start_line modem --receive "$tmp/rx-%d.tif" --outcome busy
start_kivod -l "$tmp/modem"
url=$(grep -o 'http://127.0.0.1:[0-9]*/metrics' "$tmp/kivod.log") || fail "kivod names no metrics address"
port=${url#http://127.0.0.1:}
port=${port%/metrics}
scrape() { python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' "$url"; }

scrape > "$tmp/before.txt" || fail "no /metrics page"
promtool check metrics < "$tmp/before.txt" > "$tmp/promtool.log" 2>&1 || fail "promtool: $(cat "$tmp/promtool.log")"
grep -qx 'kivo_lines 1' "$tmp/before.txt" || fail "lines: $(cat "$tmp/before.txt")"
grep -q 'kivo_calls_total{' "$tmp/before.txt" && fail "calls counted before any call"

tiny_page "$tmp/page.fax" "metrics"
job=$("$kivoq" send -f "$tmp/page.fax" 5551234) || fail "kivoq send"
for _ in $(seq 300); do
  [ "$(job_state "$job")" = failed ] && break
  sleep 0.1
done
[ "$(job_state "$job")" = failed ] || fail "the busy job: $("$kivoq" show "$job")"
scrape > "$tmp/after.txt" || fail "no /metrics page after the call"
promtool check metrics < "$tmp/after.txt" > "$tmp/promtool.log" 2>&1 || fail "promtool: $(cat "$tmp/promtool.log")"
for line in 'kivo_calls_total{direction="send",media="modem",outcome="busy"} 1' \
            'kivo_call_duration_seconds_count{direction="send"} 1' \
            'kivo_preparation_duration_seconds_count 1' \
            'kivo_jobs{state="failed"} 1' 'kivo_lines_in_use 0' 'kivo_store_errors_total 0'; do
  grep -qxF "$line" "$tmp/after.txt" || fail "no '$line' in: $(cat "$tmp/after.txt")"
done

# Hostile requests: each its status, then closed; the loop goes on.
python3 - "$port" "$kivoq" << 'PY' || fail "hostile requests"
import socket, subprocess, sys, time
port, kivoq = int(sys.argv[1]), sys.argv[2]

def ask(data, wait=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    s.sendall(data)
    got = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return got
        got += chunk

for data, status in [(b"GET /metrics HTTP/1.0\r\n\r\n", b"200"), (b"HEAD /metrics HTTP/1.1\r\n\r\n", b"200"),
                     (b"POST /metrics HTTP/1.1\r\n\r\n", b"405"), (b"GET /../etc/passwd HTTP/1.1\r\n\r\n", b"404"),
                     (b"GET /metrics\r\n\r\n", b"400"), (b"GET /me\x00trics HTTP/1.1\r\n\r\n", b"400"),
                     (b"GET /metrics HTTP/1.1\r\n" + b"X: " + b"a" * 5000, b"431")]:
    answer = ask(data)
    if not answer.startswith(b"HTTP/1.1 " + status):
        sys.exit("%r: %r" % (data[:40], answer[:80]))
# Connections that send nothing: past the cap closed at once, the rest
# after a few seconds; kivoq and a scrape are answered meanwhile.
held = [socket.create_connection(("127.0.0.1", port), timeout=15) for _ in range(12)]
time.sleep(0.5)
if subprocess.run([kivoq, "list"], capture_output=True, timeout=5).returncode != 0:
    sys.exit("kivoq not answered while connections are held")
start = time.time()
for s in held:
    s.settimeout(15)
    try:
        s.recv(1)
    except OSError:
        pass
if time.time() - start > 12:
    sys.exit("held connections were not closed in time")
if not ask(b"GET /metrics HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 200"):
    sys.exit("no page after held connections")
PY
stop_kivod
echo PASS
