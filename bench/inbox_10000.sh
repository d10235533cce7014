#!/usr/bin/env bash
# The inbox with many received faxes and ended jobs, made quickly (small
# fax folders with their records, store rows; no calls): the web API's
# first load of the inbox and of the outbox, a page further on, a search;
# then the page in headless Chromium (bench/inbox_10000_browser.py): its
# first load to the inbox's rows and a search typed into the box; and the
# memory (RSS) of kivod and of its web page's process, before and after
# the browser. Goal: under 300 ms
# for the inbox's loads and the search.
#
#   bench/inbox_10000.sh [BUILD_DIR] [COUNT]     (default build-release, 10000)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=$(realpath "${1:-build-release}")
count=${2:-10000}
work=$(mktemp -d)
kivod=
trap '[ -n "$kivod" ] && kill "$kivod" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
state=$work/state
export KIVO_STATE=$state KIVO_LOG=$work/kivo.log
cp "$build/kivod" "$build/kivoq" "$work/"
{ cat kivo.cfg; echo "WebListen 127.0.0.1:0"; } > "$work/kivo.cfg"

# COUNT faxes of the last 60 days, one a few minutes apart, every tenth
# from one sender to search for.
python3 - "$state/received" "$count" <<'PY'
import json, os, sys, time
base, n = sys.argv[1], int(sys.argv[2])
now = int(time.time())
for i in range(n):
    t = time.localtime(now - i * 60 * 60 * 24 * 60 // n)
    name = time.strftime("%Y-%m-%d_%H%M%S", t)
    folder = os.path.join(base, name)
    if os.path.exists(folder):
        continue
    os.makedirs(folder)
    with open(os.path.join(folder, "fax.json"), "w") as f:
        json.dump({"time": time.strftime("%Y-%m-%dT%H:%M:%S", t),
                   "remote_id": "ACME Sales" if i % 10 == 0 else "+1 555 %04d" % (i % 10000), "pages": 2,
                   "refused": 0, "status": "received", "reason": "fax received", "pdf": None,
                   "port": "/dev/ttyS0"}, f)
PY

# The store made by kivod, then COUNT jobs ended in the last 30 days.
start_kivod() {
  "$work/kivod" > "$work/kivod.out" 2>&1 &
  kivod=$!
  for _ in $(seq 300); do
    port=$(sed -n 's|.*web page on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/kivod.out")
    [ -n "$port" ] && "$work/kivoq" list > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$work/kivod.out" >&2
  exit 1
}
start_kivod
kill "$kivod"; wait "$kivod" || true; kivod=
now=$(date +%s)
sqlite3 "$state/queue.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count)
  INSERT INTO jobs (number, owner, state, pages, pages_confirmed, tries, dials, submitted, next_try, reason, ended)
  SELECT '555' || i, $(id -u), 'done', 1, 1, 1, 1, $now - i * 259, $now - i * 259, 'delivered', $now - i * 259
  FROM n;"
start_kivod
sleep 6  # the cleanup shortly after the start has looked at everything

jar=$work/cookies
# Signed in as the page of kivoq web -n does it: its token posted.
signin_token() { sed -n 's/.*name="t" value="\([0-9a-f]*\)".*/\1/p' "$("$work/kivoq" web -n)"; }
curl -s -o /dev/null -c "$jar" --data "t=$(signin_token)" "http://127.0.0.1:$port/signin"
timed() {
  curl -s -o "$work/body" -b "$jar" -w '%{time_total} %{size_download}' "http://127.0.0.1:$port$2" |
    awk -v n="$1" '{ printf "  %-28s %6.0f ms  %7.1f KB\n", n, $1 * 1000, $2 / 1024 }'
}
echo "$count received faxes, $count ended jobs ($build)"
timed "inbox, first load" "/api/faxes?offset=0&limit=50"
timed "inbox, again" "/api/faxes?offset=0&limit=50"
timed "inbox, page 100" "/api/faxes?offset=4950&limit=50"
timed "search 'acme'" "/api/faxes?q=acme&limit=50"
grep -q '"total":' "$work/body" || { echo "the search answered no page" >&2; exit 1; }
timed "outbox, first load" "/api/jobs?offset=0&limit=50"
timed "outbox, page 100" "/api/jobs?offset=4950&limit=50"
timed "outbox search '5551'" "/api/jobs?q=5551&limit=50"
grep -q '"total":' "$work/body" || { echo "the outbox's search answered no page" >&2; exit 1; }
# kivod and its web page's process (its child) apart.
memory() {
  local rss='/VmRSS/ { printf "%.1f MB", $2 / 1024 }'
  printf '  %-28s kivod %s' "RSS, $1" "$(awk "$rss" "/proc/$kivod/status")"
  for pid in $(pgrep -P "$kivod"); do printf ', web process %s' "$(awk "$rss" "/proc/$pid/status")"; done
  echo
}
memory "before the browser"
# Twenty outbox loads (its first page), four at a time, as a few open
# pages make them: the web process keeps no more than the answers under
# way need.
for _ in 1 2 3 4 5; do
  loads=()
  for _ in 1 2 3 4; do
    curl -s -o /dev/null -b "$jar" "http://127.0.0.1:$port/api/jobs" &
    loads+=($!)
  done
  wait "${loads[@]}"
done
memory "after 20 outbox loads"
[ "${KIVO_BENCH_BROWSER:-1}" = 1 ] || exit 0
echo "the page in Chromium (cache off)"
/usr/bin/python3 bench/inbox_10000_browser.py "http://127.0.0.1:$port" "file://$("$work/kivoq" web -n)" acme "ACME Sales"
memory "after the browser"
