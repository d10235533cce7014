# kivod sends a three-page letter queued with kivoq: the first call finds
# the number busy, the retry RetryBusy seconds later delivers it, the far
# end's pages exactly the pages prepared. A document kivosend refuses is
# refused at submission with kivosend's line; a bad number with its
# message. The owner's command runs when the job ends; each call is a line
# of kivo.log. The job is sent at a set time a few seconds ahead: its first
# call is not made before it. Delivered, it is resent as a new job with the
# same pages.
# The job's proof of sending is a valid PDF, its report page
# telling the job, the far end and the pages, then the pages; sent with
# --proof, the report mail carries it.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_kivosend_job
cat > "$tmp/sendmail" <<'SH'
#!/bin/sh
cat > "${0%/*}/report.eml"
SH
chmod +x "$tmp/sendmail"
make_config "RetryBusy 2" "MailFrom fax@localhost" "MailCommand $tmp/sendmail"
start_line modem --receive "$tmp/rx-%d.tif" --outcome busy,answer --ident "PROOF (42)"
start_kivod -l "$tmp/modem"

printf '%%PDF-1.4 not really\n' > "$tmp/broken.pdf"
status=0
"$kivoq" send "$tmp/broken.pdf" 5551234 > "$tmp/out" 2> "$tmp/err" || status=$?
[ "$status" -eq 1 ] || fail "a broken PDF: kivoq status $status"
[ ! -s "$tmp/out" ] || fail "a refused job printed a number: $(cat "$tmp/out")"
grep -q "^$tmp/broken.pdf can not be faxed: " "$tmp/err" || fail "not kivosend's message: $(cat "$tmp/err")"
[ "$(wc -l < "$tmp/err")" -eq 1 ] || fail "more than one line: $(cat "$tmp/err")"
"$kivoq" send "$tmp/letter.txt" '555;ATZ' 2> "$tmp/err" && fail "a number with ; was taken"
grep -q "^The fax number may hold only" "$tmp/err" || fail "bad number: $(cat "$tmp/err")"

cat > "$tmp/notify" <<'SH'
#!/bin/sh
echo "$@" > "${0%/*}/notified"
SH
chmod +x "$tmp/notify"
at=$(date -d '+12 seconds' +%Y-%m-%dT%H:%M:%S)
job=$("$kivoq" send -a "$at" -e "$tmp/notify" --proof "$tmp/letter.txt" 5551234) || fail "kivoq send"
[[ $job =~ ^[0-9]+$ ]] || fail "not a job number: $job"
due=${at/T/ }
"$kivoq" list | grep -q "^$job 5551234 queued .*, next try $due" || fail "not waiting: $("$kivoq" list)"
timeout 120 "$kivoq" wait "$job" > "$tmp/wait.out" || fail "kivoq wait: $(cat "$tmp/wait.out")"
"$kivoq" show "$job" > "$tmp/show.out"
grep -q "^$job 5551234 done 3/3 pages, 1 tries, 2 dials" "$tmp/show.out" || fail "show: $(cat "$tmp/show.out")"
grep -q "attempt 1: .* from page 1, 0 pages confirmed, busy" "$tmp/show.out" || fail "no busy attempt"
grep -q "attempt 2: .* from page 1, 3 pages confirmed, delivered" "$tmp/show.out" || fail "no delivery"
first=$(sed -n 's/^  attempt 1: \([0-9-]* [0-9:]*\) on .*/\1/p' "$tmp/show.out")
[[ ! $first < $due ]] || fail "called at $first, before its time $due"
same_pages "$tmp/rx-2.tif" "$KIVO_STATE/jobs/$job"/p00{1,2,3}.fax
for _ in $(seq 50); do [ -s "$tmp/notified" ] && break; sleep 0.1; done
[ "$(cat "$tmp/notified")" = "-- $job done 5551234 3 3 delivered" ] || fail "command: $(cat "$tmp/notified" 2>&1)"
[ "$(cut -f 2,4,9,10 "$tmp/kivo.log")" = "$(printf 'send\t5551234\t11\tline busy\nsend\t5551234\t0\ttransmission complete')" ] ||
  fail "kivo.log: $(cat "$tmp/kivo.log")"

proof=$KIVO_STATE/jobs/$job/proof.pdf
for _ in $(seq 100); do grep -q "job $job report to .*: mailed" "$tmp/kivod.log" && break; sleep 0.1; done
"$kivoq" show "$job" | grep -qxF "  proof of sending: $proof" || fail "show lists no proof: $("$kivoq" show "$job")"
qpdf --check "$proof" > "$tmp/qpdf.out" 2>&1 || fail "qpdf: $(cat "$tmp/qpdf.out")"
[ "$(pdfinfo "$proof" | sed -n 's/^Pages: *//p')" = 4 ] || fail "not the report and three pages: $(pdfinfo "$proof")"
pdftotext -layout -l 1 "$proof" "$tmp/report.txt"
for text in "Job:          $job" "Number:       5551234" "Remote ID:    PROOF (42)" "Pages:        3 of 3 confirmed" \
            "Outcome:      delivered"; do
  grep -qF "$text" "$tmp/report.txt" || fail "the report page lacks '$text': $(cat "$tmp/report.txt")"
done
[ "$(grep -c "job $job: proof of sending in $proof\$" "$tmp/kivod.log")" = 1 ] || fail "log: $(cat "$tmp/kivod.log")"
python3 - "$tmp/report.eml" "$proof" "fax-$job-proof.pdf" <<'PY' || fail "the report mail does not carry the proof"
import email, sys
message = email.message_from_binary_file(open(sys.argv[1], "rb"))
parts = [p for p in message.walk() if p.get_filename() == sys.argv[3]]
sys.exit(not (len(parts) == 1 and parts[0].get_content_type() == "application/pdf"
              and parts[0].get_payload(decode=True) == open(sys.argv[2], "rb").read()))
PY
stop_kivod

# Delivered, sent again (kivod now without a line, so no call is made).
start_kivod -l "$tmp/gone"
again=$("$kivoq" resend "$job" 5550100) || fail "resend of a delivered job"
"$kivoq" show "$again" | grep -Eq "^$again 5550100 (queued|sending) 0/3 pages" || fail "resent: $("$kivoq" show "$again")"
same_pages "$tmp/rx-2.tif" "$KIVO_STATE/jobs/$again"/p00{1,2,3}.fax
stop_kivod
echo PASS
