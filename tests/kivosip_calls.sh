# One SIP channel, call after call, as kivod uses it: one kivosip with one
# channel stays up for every call, a receiver (kivorec -w -P -n, as kivod
# runs it) keeps the port between received calls, and each send stops the
# receiver (SIGUSR1, as kivod asks for the port), sends with kivosend -n
# and starts the receiver again at once, while the call is still being
# torn down. The far end is kivosip-peer on the fax engine's own terminal,
# through kamailio on loopback, and numbers its T.38 packets from 0 in
# every call. In turn: three received faxes over T.38, then a send, a
# receive and a send over T.38, then a received and a sent fax over G.711
# (the far end refuses T.38). Every page is checked pel for pel.
set -euo pipefail
build=$1
source_dir=$2
kivosip=$build/kivosip
peer=$build/sippeer/kivosip-peer
[ -x "$kivosip" ] && [ -x "$peer" ] || { echo "SKIP: kivosip or kivosip-peer not built (no libre)"; exit 77; }
tmp=$(mktemp -d)
kamailio_pid= line_pid= far_pid= rec_pid=
cleanup() {
  for pid in $rec_pid $far_pid $line_pid; do kill "$pid" 2>/dev/null || true; done
  stop_kamailio
  wait 2>/dev/null || true
  [ -z "${KEEP:-}" ] || { rm -rf "$KEEP"; cp -r "$tmp" "$KEEP"; }
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$tmp"/line/kivosip.log "$tmp"/rec.out "$tmp"/call*/far.out "$tmp"/call*/kivo.out; do
    [ -f "$log" ] && { echo "--- $log"; tail -15 "$log"; }
  done
  exit 1
}
. "$source_dir/tests/fixtures/sip/kamailio.sh"
. "$source_dir/tests/fixtures/sip/pages.sh"
. "$source_dir/bench/sip_lib.sh"

# One light page (the line's test page at fine resolution), to keep the
# calls short: it is the calls in a row that are under test, not the
# page's coding. The far end sends it as a TIFF; kivosend renders it
# itself.
for tool in fax2tiff tifftopnm g3topbm; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
mkdir "$tmp/pages"
cp "$build/kivosend" "$source_dir/kivo.cfg" "$tmp/pages/"
cp "$source_dir/tests/fixtures/kivoline/page.txt" "$tmp/pages/letter.txt"
(cd "$tmp/pages" && ./kivosend -c -2 letter.txt > /dev/null)
fax2tiff -1 -L -A -R 196 -X 1728 -c -o "$tmp/pages.tif" "$tmp/pages/lette001.fax" 2>/dev/null
tifftopnm "$tmp/pages.tif" > "$tmp/sent1.pbm" 2>/dev/null
dense_pages=1
start_kamailio
server=127.0.0.1:$kamailio_port
peer_options=() kivo_options=() lossy= seed=
start_kivosip "$tmp/line" 200 1 yes
link=$tmp/line/links/sip0
mkdir "$tmp/rec"
cp "$build/kivorec" "$source_dir/kivo.cfg" "$tmp/rec/"

# The receiver as kivod runs it, each call's files in a folder of its own;
# -t adds each page as a TIFF to check.
start_receiver() {
  # Not under timeout(1), which would take the signal itself: the
  # receiver is ended by its pid, and by the cleanup.
  (cd "$tmp/rec" && KIVO_COM2="$link" exec ./kivorec -w2 -P -n -t "$tmp/rec/fax" < /dev/null >> "$tmp/rec.out" 2>&1) &
  rec_pid=$!
}
stop_receiver() {
  kill -USR1 "$rec_pid" 2>/dev/null || true
  wait "$rec_pid" 2>/dev/null || true
  rec_pid=
}

calls=0 failed=()
# receive MEDIA: the peer calls the line and sends the page; the receiver
# keeps it as it was sent.
receive() {
  local dir=$tmp/call$((calls += 1)) page got
  mkdir "$dir"
  [ -n "$rec_pid" ] || start_receiver
  sleep 1  # the receiver waits for the call
  peer_sends "$dir" "tx$calls" 200
  # The receiver's page file appears once the page is decoded.
  for _ in $(seq 100); do
    page=$(find "$tmp/rec" -name 'fax001.tif' -newer "$dir" | head -1)
    [ -n "$page" ] && break
    sleep 0.2
  done
  got="call $calls, received over $1: $(cat "$dir/far.out")"
  if ! grep -q "^result: pages 1, code 0 " "$dir/far.out" || ! grep -q "media $1" "$dir/far.out"; then
    failed+=("$got")
  elif [ -z "$page" ] || ! tifftopnm "$page" 2>/dev/null | cmp -s - "$tmp/sent1.pbm"; then
    failed+=("$got; the page kept differs or is missing")
  fi
  echo "$got"
}
# send MEDIA: the receiver gives up the port, kivosend sends the page to a
# peer that answers, and the receiver takes the port back at once.
send() {
  local dir=$tmp/call$((calls += 1)) got why
  call_folder "$dir"
  stop_receiver
  peer_receives "$dir" "30$calls"
  kivosend_calls "$dir" "$link" "30$calls"
  start_receiver
  # The far end ends its call soon after kivosend; one that never got it
  # is not waited for.
  for _ in $(seq 300); do kill -0 "$far_pid" 2>/dev/null || break; sleep 0.2; done
  kill "$far_pid" 2>/dev/null || true
  wait "$far_pid" || true
  far_pid=
  g3topbm -reversebits "$dir/lette001.fax" > "$dir/page1.pbm" 2>/dev/null || true
  got="call $calls, sent over $1: $(cat "$dir/far.out")"
  if ! grep -q "^result: pages 1, code 0 " "$dir/far.out" || ! grep -q "media $1" "$dir/far.out"; then
    failed+=("$got; kivosend: $(tail -1 "$dir/kivo.out")")
  elif ! why=$(pel_exact "$dir/received.tif" "$dir/page"); then
    failed+=("$got; $why")
  fi
  echo "$got"
}

receive T.38
receive T.38
receive T.38
send T.38
receive T.38
send T.38
peer_options=(--t38 refuse)
receive G.711
send G.711
stop_receiver
kill -0 "$line_pid" || fail "kivosip ended during the calls"
[ "${#failed[@]}" -eq 0 ] || fail "${#failed[@]} of $calls calls failed: $(printf '\n  %s' "${failed[@]}")"
echo PASS
