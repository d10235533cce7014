# A store whose write lock someone holds (an admin's sqlite3) when kivod
# starts: kivod says so once, waits, and serves once the lock is let go,
# instead of ending; told to end while it waits, it ends cleanly.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_config
start_kivod -l "$tmp/no-modem"
stop_kivod

# hold.py SECONDS: holds the store's write lock that long.
cat > "$tmp/hold.py" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
open(sys.argv[1] + ".held", "w").close()
time.sleep(float(sys.argv[2]))
db.execute("ROLLBACK")
PY
db=$KIVO_STATE/queue.db
python3 "$tmp/hold.py" "$db" 12 &
holder=$!
for _ in $(seq 50); do [ -e "$db.held" ] && break; sleep 0.1; done
"$tmp/kivod" -l "$tmp/no-modem" >> "$tmp/kivod.log" 2>&1 &
kivod_pid=$!
for _ in $(seq 100); do grep -q "the store can not be written" "$tmp/kivod.log" && break; sleep 0.1; done
grep -q "the store can not be written" "$tmp/kivod.log" || fail "the held lock was not told: $(cat "$tmp/kivod.log")"
kill -0 "$kivod_pid" || fail "kivod ended on a held lock: $(cat "$tmp/kivod.log")"
wait "$holder"
for _ in $(seq 100); do "$kivoq" list > /dev/null 2>&1 && break; sleep 0.1; done
tiny_page "$tmp/page.fax" "once the lock is let go"
"$kivoq" send -f "$tmp/page.fax" 5551234 > /dev/null 2>&1 || fail "no submission after the lock was let go"
grep -q "the store takes writes again" "$tmp/kivod.log" || fail "the store's return was not told"
[ "$(grep -c "the store can not be written" "$tmp/kivod.log")" -eq 1 ] || fail "told more than once"
stop_kivod

# Told to end while it waits for the lock: a clean end.
rm -f "$db.held"
python3 "$tmp/hold.py" "$db" 20 &
holder=$!
for _ in $(seq 50); do [ -e "$db.held" ] && break; sleep 0.1; done
"$tmp/kivod" -l "$tmp/no-modem" >> "$tmp/kivod.log" 2>&1 &
kivod_pid=$!
sleep 8
kill -0 "$kivod_pid" || fail "kivod ended on a held lock"
stop_kivod
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
echo PASS
