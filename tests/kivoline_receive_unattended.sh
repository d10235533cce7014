# kivorec -w left running on kivoline's far end: three calls in a row, the
# second dropped by the far end during page 1, each good call's pages in a
# folder of its own; the device removed and made again (kivoline started
# anew) between calls; SIGTERM between calls, then SIGTERM during a call:
# each ends the receiver with status 0, the port released and the pages
# received kept and decoded.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
kivoline_limit=300
kivorec_limit=500
make_kivorec_job

# Two short standard-resolution pages, sent in about 4 s each.
for page in 1 2; do
  for i in $(seq 12); do echo "Line $i of page $page of the unattended receiver test"; done > "$tmp/short.txt"
  efix -i text -o tiffg3 -r 204x98 "$tmp/short.txt" > "$tmp/sent.$page" 2>/dev/null
  tifftopnm "$tmp/sent.$page" > "$tmp/sent-$page.pbm" 2>/dev/null
done
tiffcp "$tmp/sent.1" "$tmp/sent.2" "$tmp/document.tif"

# wait_for FILE PATTERN COUNT: until COUNT lines of FILE match PATTERN,
# while kivorec runs.
wait_for() {
  for _ in $(seq 3000); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    kill -0 "$kivorec_pid" 2>/dev/null || fail "kivorec ended before $3 lines like '$2' in $1"
    sleep 0.1
  done
  fail "no $3 lines like '$2' in $1"
}

# Until kivorec waits for the next call.
wait_idle() {
  for _ in $(seq 600); do
    [ "$(tail -n 1 "$tmp/kivorec.log")" = "Waiting for a call" ] && return 0
    sleep 0.1
  done
  fail "kivorec does not wait for a call"
}

call_folders() { folders=("$tmp"/[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]_[0-9]*); }

# check_folders N: N call folders, each holding both pages as sent.
check_folders() {
  call_folders
  [ "${#folders[@]}" -eq "$1" ] || fail "${#folders[@]} call folders, not $1: ${folders[*]}"
  for pages_dir in "${folders[@]}"; do check_received_pages 0 "$tmp/sent-1.pbm" "$tmp/sent-2.pbm"; done
}

# Three calls, the second one dropped in page 1.
start_kivoline "$tmp/modem" --send "$tmp/document.tif" --calls 3 --outcome answer,hangup-in-page,answer \
  --ident "FAR END 42" --link "$tmp/modem"
start_kivorec "$tmp/modem" -w -t
wait_for "$tmp/kivorec.log" "^Call ended" 3
mapfile -t summaries < <(grep 'summary:' "$tmp/kivoline.log")
case "${summaries[0]} | ${summaries[1]} | ${summaries[2]}" in
  *"pages=2 "*"result=ok"*" | "*"result=hangup"*" | "*"pages=2 "*"result=ok"*) ;;
  *) fail "unexpected summaries: ${summaries[*]}" ;;
esac
mapfile -t ended < <(grep '^Call ended' "$tmp/kivorec.log")
case "${ended[0]}" in *"2 pages, in "*", from FAR END 42, status 2") ;; *) fail "first call: ${ended[0]}" ;; esac
case "${ended[1]}" in *"nothing kept, from FAR END 42, status "*) ;; *) fail "dropped call: ${ended[1]}" ;; esac
case "${ended[2]}" in *"2 pages, in "*", status 2") ;; *) fail "third call: ${ended[2]}" ;; esac
check_folders 2
echo "three calls: pass"

# The device goes away and comes back: the receiver waits for it.
wait_idle
kill "$kivoline_pid"
wait_kivoline
wait_for "$tmp/kivorec.log" "^The modem device .* is gone" 1
wait_for "$tmp/kivorec.log" "can not be opened; trying again every 5 seconds" 1
sleep 6
start_kivoline "$tmp/modem" --send "$tmp/document.tif" --ident "FAR END 42" --link "$tmp/modem"
wait_for "$tmp/kivorec.log" "^The modem device .* is back" 1
wait_for "$tmp/kivorec.log" "^Call ended" 4
[ "$(grep -c 'can not be opened' "$tmp/kivorec.log")" -eq 1 ] || fail "the missing device was reported more than once"
check_folders 3
echo "device made again: pass"

# SIGTERM between calls: status 0, the port closed (kivoline then ends).
wait_idle
kill -TERM "$kivorec_pid"
wait_kivorec
[ "$kivorec_status" -eq 0 ] || fail "stopped between calls: kivorec exit status $kivorec_status"
grep -q "^Receiver stopped (signal 15)$" "$tmp/kivorec.log" || fail "no stop message"
wait_kivoline
grep -q "the program closed the port" "$tmp/kivoline.log" || fail "the port was not released"
[ "$kivoline_status" -eq 0 ] || fail "kivoline exit status $kivoline_status"
echo "stop between calls: pass"

# SIGTERM during page 2: the call hung up, page 1 kept and decoded.
call_folders
before=${#folders[@]}
start_kivoline "$tmp/modem" --send "$tmp/document.tif" --ident "FAR END 42" --link "$tmp/modem"
start_kivorec "$tmp/modem" -w -t
wait_for "$tmp/kivorec.log" "Page 2 \.\.\." 1
kill -TERM "$kivorec_pid"
wait_kivorec
[ "$kivorec_status" -eq 0 ] || fail "stopped in a call: kivorec exit status $kivorec_status"
grep -q "^Call ended: 2 pages, in .*, stopped$" "$tmp/kivorec.log" || fail "the stopped call was not reported"
wait_kivoline
grep -q "the program closed the port" "$tmp/kivoline.log" || fail "the port was not released"
call_folders
[ "${#folders[@]}" -eq $((before + 1)) ] || fail "no folder for the stopped call"
pages_dir=${folders[-1]}
if [ -e "$pages_dir/temp002.fxr" ]; then
  check_received_pages 0 "$tmp/sent-1.pbm" "$tmp/sent-2.pbm"
else
  check_received_pages 0 "$tmp/sent-1.pbm"
fi
echo "stop in a call: pass"
echo PASS
