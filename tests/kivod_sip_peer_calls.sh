# kivod's SIP line with both channels busy at once, against kivosip-peer
# (the fax engine's own T.38 and fax terminals) through kamailio, over T.38:
# the peer calls kivod's number and sends three dense fine pages with error
# correction, which kivod keeps as a PDF with the caller's number and the
# number called; meanwhile a job goes (without error correction, which
# these peers do not offer) to a peer that hangs up in page 2
# (BYE): the job is retried, the second call sends from page 2, and the job
# ends delivered with each page received once. The incoming call rings the
# channel the job does not take.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
. "$2/tests/fixtures/sip/kivod.sh"
. "$source_dir/tests/fixtures/sip/pages.sh"
. "$source_dir/tests/fixtures/sip/received.sh"
make_dense_pages 3
dense_letter_file
sip_config "RetryFailed 5"
start_sip_kivod
# Calls only once both receivers have their modems ready: a first ring that
# comes while a receiver still sets its modem up is lost to it, and with it
# the caller's number and the number called, which follow only that ring.
for _ in $(seq 200); do
  [ "$(grep -l "Waiting for a call" "$KIVO_STATE"/receiver-*.txt 2>/dev/null | wc -l)" -ge 2 ] && break
  sleep 0.1
done

# The peer that hangs up, and the job to it.
start_peer bye --user 201 --receive "$tmp/bye.tif" --bye-after-pages 1
bye_pid=$peer_pid
job=$("$kivoq" send -2 "$tmp/letter.txt" 201) || fail "kivoq send"
# The peer calling kivod (user 100).
start_peer caller --user 300 --send "$tmp/pages.tif" --to 100 --ecm
caller_pid=$peer_pid

! wait "$bye_pid" || fail "bye: the peer hung up in page 2 but ended with status 0"
grep -q "^result: pages 1, " "$tmp/bye.out" || fail "bye: $(cat "$tmp/bye.out")"
grep -q "hung up in page 2, as asked" "$tmp/bye.log" || fail "bye: the peer did not hang up in page 2"
# The same number again, now a peer that takes the rest.
start_peer rest --user 201 --receive "$tmp/rest.tif"
rest_pid=$peer_pid
timeout 280 "$kivoq" wait "$job" > /dev/null || fail "the job: $("$kivoq" show "$job")"
"$kivoq" show "$job" > "$tmp/show.out"
grep -q "done 3/3 pages, 2 tries" "$tmp/show.out" || fail "show: $(cat "$tmp/show.out")"
grep -Eq "attempt 1: .* from page 1, 1 page confirmed, failed" "$tmp/show.out" || fail "first call: $(cat "$tmp/show.out")"
grep -Eq "attempt 2: .* from page 2, 2 pages confirmed, delivered" "$tmp/show.out" ||
  fail "second call: $(cat "$tmp/show.out")"
wait "$rest_pid" || fail "rest: $(cat "$tmp/rest.out")"
grep -q "^result: pages 2, code 0 (OK)" "$tmp/rest.out" || fail "rest: $(cat "$tmp/rest.out")"
pages=$KIVO_STATE/jobs/$job
same_pages "$tmp/bye.tif" "$pages/p001.fax"
same_pages "$tmp/rest.tif" "$pages/p002.fax" "$pages/p003.fax"
echo "bye: $(cat "$tmp/bye.out")"
echo "rest: $(cat "$tmp/rest.out")"

# The fax kivod received.
wait "$caller_pid" || fail "caller: $(cat "$tmp/caller.out")"
grep -q "^result: pages 3, code 0 (OK)" "$tmp/caller.out" || fail "caller: $(cat "$tmp/caller.out")"
echo "caller: $(cat "$tmp/caller.out")"
grep -q "sip1: ECM over T.38" "$tmp/kivod.log" || fail "caller: the pages did not come with ECM over T.38"
received_fax_kept sip1 "3 pages" 300 100
stop_kivod
echo PASS
