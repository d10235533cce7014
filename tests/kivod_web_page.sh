# kivod's web page in a real browser (headless Chromium through Selenium):
# a two-page PDF, its file name holding markup, is previewed and sent from
# the page to an address book entry's name added there and followed in the Outbox until done, the far end receiving
# exactly its two pages (the Outbox, with sixty older jobs, shown and
# searched a page at a time); at the same time a far fax machine, its identifier
# holding markup, sends two pages to kivod, and they appear in the open
# page's Inbox as thumbnails; the sent job's row links to its proof of
# sending once it is made. The page's Lines view, and kivoq status and
# list asked again and again meanwhile, follow the call as it happens:
# dialling, then page 1 at 14400 bps with ECM. A screenshot of each view is kept in
# BUILD/test-artifacts/web/. The page is served by a process of its own:
# kivod, which forks every call, stays single-threaded, and nothing of it
# outlives it.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
for tool in /usr/bin/chromium /usr/bin/chromedriver tiffcp; do
  command -v "$tool" > /dev/null || fail "missing: $tool (run tools/setup-debian)"
done
/usr/bin/python3 -c 'import selenium, cairo' 2> /dev/null || fail "missing: python3-selenium, python3-cairo (run tools/setup-debian)"

artifacts=$build/test-artifacts/web
rm -rf "$artifacts"
mkdir -p "$artifacts"
make_config

/usr/bin/python3 "$source_dir/tests/fixtures/documents/make_documents.py" "$tmp" || fail "the PDF could not be made"
document="$tmp/<img src=x onerror=alert(1)>letter.pdf"
cp "$tmp/letter.pdf" "$document"
make_page
tiffcp "$tmp/page.tif" "$tmp/page.tif" "$tmp/two-pages.tif"
ident='<b>FAR</b> & <i>x'

# Port "out" is listed first, so it is the one given up for the job while
# "in" answers the far fax machine's call, which rings as soon as kivod
# opens the port.
start_line out --receive "$tmp/rx-%d.tif" --ecm
start_line in --send "$tmp/two-pages.tif" --ident "$ident"
start_kivod -l "$tmp/out" -l "$tmp/in" --web 127.0.0.1:0
base=$(sed -n 's|^kivod: web page on \(http://127.0.0.1:[0-9]*\)/$|\1|p' "$tmp/kivod.log")
[ -n "$base" ] || fail "kivod did not say where its web page is"

# Sixty older jobs, delivered a day ago, for the Outbox's pages and search.
sqlite3 -cmd ".timeout 10000" "$KIVO_STATE/queue.db" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
  WHERE i < 60) INSERT INTO jobs (number, owner, state, pages, pages_confirmed, submitted, reason)
  SELECT printf('55590%02d', i), $(id -u), 'done', 1, 1, strftime('%s', 'now') - 86400 - i * 60, 'delivered'
  FROM n" || fail "the older jobs could not be put in the store"
link="file://$("$kivoq" web -n)" || fail "kivoq web wrote no sign-in page"
# kivoq status and list while the calls run.
(while kill -0 "$kivod_pid" 2> /dev/null; do "$kivoq" status; "$kivoq" list; sleep 0.1; done) > "$tmp/status.log" 2>&1 &
poller=$!
line_pids+=("$poller")  # ended with the lines, should the test fail
/usr/bin/python3 "$source_dir/tests/web_page_browser.py" "$base" "$link" "$document" 5551234 "$ident" \
  "$artifacts" "$tmp/job" > "$tmp/browser.log" 2>&1 || fail "$(tail -5 "$tmp/browser.log")"
cat "$tmp/browser.log"
kill "$poller"
wait "$poller" 2>/dev/null || true
grep -q "^$tmp/out: dialling 5551234, job [0-9]*, for " "$tmp/status.log" ||
  fail "kivoq status never showed the dialling: $(sort -u "$tmp/status.log" | head -20)"
grep -Eq "^$tmp/out: sending page 1 of 2 at 14400 bps with ECM(, remote \"[^\"]*\")?, job [0-9]+, for " \
  "$tmp/status.log" || fail "kivoq status never showed page 1 at 14400 bps with ECM: $(sort -u "$tmp/status.log" | head -20)"
grep -q "^$tmp/in: receiving page [12], remote \"<b>FAR</b> & <i>x\"" "$tmp/status.log" ||
  fail "kivoq status never showed the reception: $(sort -u "$tmp/status.log" | head -20)"
grep -q " sending 0/2 pages, .*: dialling 5551234 on $tmp/out$" "$tmp/status.log" ||
  fail "kivoq list never showed the job dialling: $(grep -v "^$tmp" "$tmp/status.log" | sort -u | head -20)"
job=$(cat "$tmp/job")
"$kivoq" show "$job" | head -1 | grep -q "^$job 5551234 done .*, to Far <b>end</b>" ||
  fail "the job sent to a name: $("$kivoq" show "$job")"
same_pages "$tmp/rx-1.tif" "$KIVO_STATE/jobs/$job/p001.fax" "$KIVO_STATE/jobs/$job/p002.fax"
grep -q "summary:.*pages=2 .*result=ok" "$tmp/in.log" || fail "the far sender: $(grep summary: "$tmp/in.log")"
for view in inbox fax-page outbox lines send-preview log book; do
  [ -s "$artifacts/$view.png" ] || fail "no screenshot of $view"
done
threads=$(awk '/^Threads:/ {print $2}' "/proc/$kivod_pid/status")
[ "$threads" = 1 ] || fail "kivod runs $threads threads, and forks its calls from them"
stop_kivod
left=$(pgrep -f "^$tmp/kivod( |$)" || true)
[ -z "$left" ] || fail "processes of kivod outlived it: $left"
echo PASS
