# kivosip-peer, the independent far end of the SIP line's checks: bad
# options are refused with one line and status 2; then two peers fax each
# other through kamailio on loopback, both on the fax engine's own
# terminals, three dense fine pages with error correction: over T.38 with 5 %
# of the sender's datagrams lost (the first INVITE offers T.38), and over
# G.711 where the answerer's re-INVITE to T.38 is refused with 488. Every
# page arrives pel for pel. A third call, at the same time, is hung up by
# the receiver in page 2 as asked (--bye-after-pages 1): both ends report
# the call dropped, and page 1 is kept whole. Failed calls (a wrong
# password, a number nobody registered, the peer calling itself: busy) end
# with one result line and status 1.
set -euo pipefail
build=$1
source_dir=$2
peer=$build/sippeer/kivosip-peer
[ -x "$peer" ] || { echo "SKIP: $peer not built (no libre)"; exit 77; }
tmp=$(mktemp -d)
kamailio_pid=
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_kamailio
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$tmp"/*.log; do [ -f "$log" ] && { echo "--- $log"; tail -20 "$log"; }; done
  exit 1
}
. "$source_dir/tests/fixtures/sip/kamailio.sh"
. "$source_dir/tests/fixtures/sip/pages.sh"

printf 'not a TIFF\n' > "$tmp/text.tif"
s="--server 127.0.0.1:5060 --user 7"
while IFS='|' read -r args message <&3; do
  status=0
  eval "\"\$peer\" $args" > "$tmp/out" 2> "$tmp/err" || status=$?
  [ "$status" -eq 2 ] || fail "kivosip-peer $args: status $status, not 2"
  [ "$(wc -l < "$tmp/err")" -eq 1 ] || fail "kivosip-peer $args: not one line: $(cat "$tmp/err")"
  grep -qF -- "$message" "$tmp/err" || fail "kivosip-peer $args: $(cat "$tmp/err")"
  [ ! -s "$tmp/out" ] || fail "kivosip-peer $args wrote to stdout"
  ! LC_ALL=C grep -q $'[\x01-\x1f]' "$tmp/err" || fail "kivosip-peer $args: a control character in its message"
done 3<<'CASES'
|--server and --user are needed
--user 7|--server and --user are needed
$s|give one of --send FILE and --receive FILE
$s --send a.tif --receive b.tif|give one of --send FILE and --receive FILE
$s --send a.tif|--send needs --to NUMBER
$s --send a.tif --to '5;x=1'|--send needs --to NUMBER
$s --receive b.tif --to 5|--to goes with --send
$s --receive b.tif --t38 offer|--t38 offer is for the calling side
$s --send a.tif --to 5 --t38 switch|--t38 switch is for the answering side
$s --receive b.tif --t38 maybe|bad value "maybe" for --t38
$s --receive b.tif --loss 101|bad value "101" for --loss
$s --receive b.tif --loss 5x|bad value "5x" for --loss
$s --receive b.tif --burst 0|bad value "0" for --burst
$s --receive b.tif --jitter -1|bad value "-1" for --jitter
$s --receive b.tif --timeout 0|bad value "0" for --timeout
$s --receive b.tif --redundancy 8|bad value "8" for --redundancy
$s --receive b.tif --seed $'\x1b[2J'|bad value "\x1b[2J" for --seed
$s --receive b.tif --bogus|unknown option --bogus
$s --receive|option --receive needs a value
$s --receive b.tif extra|unexpected argument extra
--server 127.0.0.1:5060 --user 'a b' --receive b.tif|--user takes letters, digits
--server sip.example:5060 --user 7 --receive b.tif|--server takes an IPv4 address and a port
$s --listen 127.0.0.1:99999 --receive b.tif|--listen takes an IPv4 address and a port
$s --send "$tmp/text.tif" --to 5|as a TIFF file
$s --send "$tmp/none.tif" --to 5|as a TIFF file
CASES
echo "bad options: pass"

make_dense_pages 3
start_kamailio
server=127.0.0.1:$kamailio_port
# call NAME ANSWERER_OPTIONS -- CALLER_OPTIONS: one call in the background.
call() {
  local name=$1 answer=() caller=()
  shift
  while [ "$1" != -- ]; do answer+=("$1"); shift; done
  shift
  caller=("$@")
  timeout -k 10 250 "$peer" --server "$server" --user "rx-$name" --receive "$tmp/$name.tif" --timeout 240 -v \
    "${answer[@]}" > "$tmp/$name-rx.out" 2> "$tmp/$name-rx.log" &
  pids+=($!)
  for _ in $(seq 50); do grep -q "registered" "$tmp/$name-rx.log" && break; sleep 0.1; done
  timeout -k 10 250 "$peer" --server "$server" --user 100 --password secret --send "$tmp/pages.tif" --to "rx-$name" \
    --timeout 240 -v "${caller[@]}" > "$tmp/$name-tx.out" 2> "$tmp/$name-tx.log" &
  pids+=($!)
}

while IFS='|' read -r args result <&3; do
  status=0
  eval "timeout 30 \"\$peer\" --server \"\$server\" $args --timeout 20" > "$tmp/out" 2> "$tmp/err" || status=$?
  [ "$status" -eq 1 ] || fail "kivosip-peer $args: status $status, not 1"
  grep -qF "result: pages 0, code -1 ($result)" "$tmp/out" || fail "kivosip-peer $args: $(cat "$tmp/out")"
done 3<<'CASES'
--user 100 --password wrong --send "$tmp/pages.tif" --to 300|registration failed: 401 Unauthorized
--user 100 --password secret --send "$tmp/pages.tif" --to 300|the call failed: 404 Not Found
--user 300 --send "$tmp/pages.tif" --to 300|the call failed: 486 Busy Here
CASES
echo "failed calls: pass"

call t38 --ecm -- --ecm --t38 offer --loss 5 --seed 3
call g711 --ecm --t38 switch -- --ecm --t38 refuse
call bye --ecm --bye-after-pages 1 -- --ecm --t38 offer
status=0
for pid in "${pids[@]:0:4}"; do wait "$pid" || status=1; done
bye_status=0
for pid in "${pids[@]:4}"; do wait "$pid" && bye_status=1; done
pids=()
[ "$bye_status" -eq 0 ] || fail "bye: a side of the call hung up in page 2 ended with status 0"
for side in rx tx; do
  grep -q "^result: pages 1, code [1-9][0-9]* (The call dropped prematurely)" "$tmp/bye-$side.out" ||
    fail "bye: the $side side: $(cat "$tmp/bye-$side.out")"
done
grep -q "hung up in page 2, as asked" "$tmp/bye-rx.log" || fail "bye: the receiver did not say why it hung up"
mkdir "$tmp/bye" && tiffsplit "$tmp/bye.tif" "$tmp/bye/page-"
[ "$(ls "$tmp/bye" | wc -l)" -eq 1 ] || fail "bye: not one page kept"
tifftopnm "$tmp/bye/page-aaa.tif" 2>/dev/null | cmp -s - "$tmp/sent1.pbm" || fail "bye: page 1 differs"
for name in t38 g711; do
  for side in tx rx; do
    grep -q "^result: pages 3, code 0 (OK)" "$tmp/$name-$side.out" ||
      fail "$name: the $side side: $(cat "$tmp/$name-$side.out")"
  done
  why=$(pel_exact "$tmp/$name.tif") || fail "$name: $why"
  echo "$name: $(cat "$tmp/$name-tx.out")"
done
[ "$status" -eq 0 ] || fail "a peer ended with a failure status"
grep -q "media T.38" "$tmp/t38-rx.out" || fail "t38: the call did not go as T.38"
grep -q "dropped [1-9]" "$tmp/t38-tx.log" || fail "t38: no datagram was dropped"
grep -q "media G.711" "$tmp/g711-rx.out" || fail "g711: the call did not stay on G.711"
grep -q "re-INVITE to T.38 refused (488)" "$tmp/g711-tx.log" || fail "g711: the switch to T.38 was not refused"
grep -o "[0-9]* packets recovered" "$tmp/t38-rx.log"
echo PASS
