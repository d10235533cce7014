# The web page's inbox and send later, priority and resend in headless
# Chromium, without a call (kivod's only port is gone): sixty received
# faxes are paged, searched and one is deleted; a fax sent from the page
# for a few hours ahead with priority 8 waits, due then, as kivoq shows
# too; cancelled, it is resent from the Outbox to another number with the
# same pages, and the cancelled job deleted.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
for tool in /usr/bin/chromium /usr/bin/chromedriver; do
  command -v "$tool" > /dev/null || fail "missing: $tool (run tools/setup-debian)"
done
/usr/bin/python3 -c 'import selenium' 2> /dev/null || fail "missing: python3-selenium (run tools/setup-debian)"
make_config
printf 'A letter for later.\n' > "$tmp/letter.txt"
# Sixty received faxes of the last hours (records only, no pages), a minute
# apart; three are from "ACME Sales", one of them past the first page.
/usr/bin/python3 - "$KIVO_STATE/received" <<'PY'
import json, os, sys, time
now = int(time.time()) - 3600
for i in range(60):
    t = time.localtime(now - i * 60)
    folder = os.path.join(sys.argv[1], time.strftime("%Y-%m-%d_%H%M%S", t))
    os.makedirs(folder)
    with open(os.path.join(folder, "fax.json"), "w") as f:
        json.dump({"time": time.strftime("%Y-%m-%dT%H:%M:%S", t),
                   "remote_id": "ACME Sales" if i in (3, 20, 55) else "+1 555 %04d" % i, "pages": 1,
                   "refused": 0, "status": "received", "reason": "fax received", "pdf": None,
                   "port": "/dev/ttyS0"}, f)
PY
start_kivod -l "$tmp/gone" --web 127.0.0.1:0
base=$(sed -n 's|^kivod: web page on \(http://127.0.0.1:[0-9]*\)/$|\1|p' "$tmp/kivod.log")
[ -n "$base" ] || fail "kivod did not say where its web page is"
link="file://$("$kivoq" web -n)" || fail "kivoq web wrote no sign-in page"
at=$(date -d '+3 hours' +%Y-%m-%dT%H:%M)

/usr/bin/python3 "$source_dir/tests/web_schedule_browser.py" "$base" "$link" "$tmp/letter.txt" "$at" "$tmp/jobs" \
  > "$tmp/browser.log" 2>&1 &
browser=$!
line_pids+=("$browser")
for _ in $(seq 600); do [ -s "$tmp/jobs" ] && break; sleep 0.1; done
[ -s "$tmp/jobs" ] || { wait "$browser"; fail "no job from the page: $(tail -3 "$tmp/browser.log")"; }
job=$(cut -d' ' -f1 "$tmp/jobs")
# The job's page, kept to compare with the resend's: the page deletes the job.
cp "$KIVO_STATE/jobs/$job/p001.fax" "$tmp/sent.fax" || fail "job $job has no page"
"$kivoq" show "$job" > "$tmp/show"
grep -q "^$job 5551234 queued .*, next try ${at/T/ }:00" "$tmp/show" || fail "not waiting: $(cat "$tmp/show")"
grep -q "priority 8" "$tmp/show" || fail "not priority 8: $(cat "$tmp/show")"
"$kivoq" cancel "$job" > /dev/null || fail "cancel"
wait "$browser" || fail "$(tail -3 "$tmp/browser.log")"
again=$(cut -d' ' -f2 "$tmp/jobs")
"$kivoq" show "$again" | grep -Eq "^$again 5550100 (queued|sending) 0/1 pages" || fail "resent: $("$kivoq" show "$again")"
cmp "$tmp/sent.fax" "$KIVO_STATE/jobs/$again/p001.fax" || fail "not the same page"
[ ! -e "$KIVO_STATE/jobs/$job" ] || fail "deleted job $job still has its folder"
fax=$(cut -d' ' -f3 "$tmp/jobs")
[ -n "$fax" ] && [ ! -e "$KIVO_STATE/received/$fax" ] && [ -d "$KIVO_STATE/received" ] ||
  fail "deleted fax '$fax' is still in the received folder"
stop_kivod
echo PASS
