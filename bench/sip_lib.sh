# What the SIP line's benchmarks share (sourced, never run): kivosip on a
# settings file of its own, kivosend on one of its channels faxing to
# kivosip-peer, and kivorec on a channel answering a peer that sends.
# The caller sets $build, $source_dir, $tmp, $server (kamailio's
# address), $peer and $kivosip, has made the pages with make_dense_pages
# (tests/fixtures/sip/pages.sh) and has a fail function. The peer's and
# kivo's options come from the caller's arrays peer_options and
# kivo_options, and its loss from $lossy and $seed (empty for none).

free_port() { python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Lines stamped with the time they appear.
stamp_lines() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }

# start_kivosip DIR USER CHANNELS T38 [STAMP]: kivosip with its settings in
# DIR/etc, its links in DIR/links, its events in DIR/events.out and its
# log in DIR/kivosip.log (each line stamped with the time when STAMP is
# given), until it is registered; SipRedundancy from $redundancy when the
# caller sets it. Sets line_pid.
start_kivosip() {
  local dir=$1 user=$2 channels=$3 t38=$4 stamped=${5:-}
  mkdir -p "$dir/etc"
  chmod 755 "$dir/etc"
  printf 'SipServer %s\nSipUser %s\nSipChannels %s\nSipListen 127.0.0.1:0\nSipT38 %s\n' "$server" "$user" "$channels" \
    "$t38" > "$dir/etc/kivo.cfg"
  [ -z "${redundancy:-}" ] || echo "SipRedundancy $redundancy" >> "$dir/etc/kivo.cfg"
  if [ -n "$stamped" ]; then
    timeout -k 10 1800 "$kivosip" -c "$dir/etc/kivo.cfg" --links "$dir/links" > "$dir/events.out" \
      2> >(stamp_lines > "$dir/kivosip.log") &
  else
    timeout -k 10 1800 "$kivosip" -c "$dir/etc/kivo.cfg" --links "$dir/links" > "$dir/events.out" \
      2> "$dir/kivosip.log" &
  fi
  line_pid=$!
  for _ in $(seq 100); do grep -q '"registered":true' "$dir/events.out" 2>/dev/null && return 0; sleep 0.1; done
  fail "kivosip as $user: not registered"
}
stop_kivosip() {
  kill -TERM "$line_pid" 2>/dev/null || true
  wait "$line_pid" || true
  line_pid=
}

# A call's folder DIR holds its own kivosend, kivorec, kivo.cfg and page
# text, since kivosend writes its page files beside it.
call_folder() {
  mkdir -p "$1/in"
  cp "$build/kivosend" "$build/kivorec" "$source_dir/kivo.cfg" "$tmp/pages/letter.txt" "$1/"
}
tidy_call_folder() {
  [ -n "${KIVO_KEEP_WORK:-}" ] || rm -rf "$1/in" "$1/received.tif" "$1"/kivosend "$1"/kivorec
}

# peer_receives DIR USER: a peer registered as USER that answers and keeps
# what it receives in DIR/received.tif, in the background until it is
# registered; sets far_pid. Its result line in DIR/far.out, its log in
# DIR/far.log.
peer_receives() {
  local dir=$1 user=$2
  timeout -k 10 1200 "$peer" --server "$server" --listen "127.0.0.1:$(free_port)" --user "$user" \
    --receive "$dir/received.tif" --timeout 1190 -v "${peer_options[@]}" $lossy ${seed:+--seed "$seed"} \
    > "$dir/far.out" 2> >(${stamp_peer:-cat} > "$dir/far.log") &
  far_pid=$!
  for _ in $(seq 100); do grep -q registered "$dir/far.log" 2>/dev/null && return 0; sleep 0.1; done
  fail "the peer $user did not register"
}
# kivosend_calls DIR LINK NUMBER: kivosend in DIR faxes the page text on
# the channel LINK to NUMBER (kivo.out holds what it said).
kivosend_calls() {
  (cd "$1" && KIVO_COM2="$2" timeout -k 10 1150 ./kivosend -n -2 "${kivo_options[@]}" letter.txt "$3" \
    < /dev/null > "$1/kivo.out" 2>&1) || true
}
# sent_time DIR PAGES: the far end's call time when it received the PAGES
# pages kivosend made pel for pel, else "-".
sent_time() {
  local dir=$1 pages=$2 i
  for i in $(seq "$pages"); do g3topbm -reversebits "$dir/lette00$i.fax" > "$dir/page$i.pbm" 2>/dev/null; done
  if grep -q "^result: pages $pages, code 0 " "$dir/far.out" && pel_exact "$dir/received.tif" "$dir/page" > /dev/null; then
    sed -n 's/.*, call \([0-9.]*\) s$/\1/p' "$dir/far.out"
  else
    echo -
  fi
}

# kivorec_waits DIR LINK: kivorec answering on the channel LINK, keeping
# the pages in DIR/in, in the background; sets kivorec_pid.
kivorec_waits() {
  (cd "$1/in" && KIVO_COM2="$2" exec timeout -k 10 1200 ../kivorec -w2 -t "${kivo_options[@]}" \
    < /dev/null > "$1/kivo.out" 2>&1) &
  kivorec_pid=$!
}
# peer_sends DIR USER NUMBER: a peer registered as USER calls NUMBER and
# sends the pages; its result line in DIR/far.out, its log in DIR/far.log.
peer_sends() {
  timeout -k 10 1150 "$peer" --server "$server" --listen "127.0.0.1:$(free_port)" --user "$2" --to "$3" \
    --send "$tmp/pages.tif" --timeout 1140 -v "${peer_options[@]}" $lossy ${seed:+--seed "$seed"} \
    > "$1/far.out" 2> >(${stamp_peer:-cat} > "$1/far.log") || true
}
# received_time DIR PAGES KIVOREC_PID: ends kivorec once its last page is
# decoded; the far end's call time when kivorec kept the PAGES pages pel
# for pel, else "-".
received_time() {
  local dir=$1 pages=$2 got n=0
  sleep 2  # kivorec's last page decoded
  kill -TERM "$3" 2>/dev/null || true
  # kivorec may be a child of another shell: its end is watched for.
  for _ in $(seq 100); do kill -0 "$3" 2>/dev/null || break; sleep 0.1; done
  for got in $(find "$dir/in" -name 'temp0*.tif' | sort); do
    n=$((n + 1))
    tifftopnm "$got" 2>/dev/null | cmp -s - "$tmp/sent$n.pbm" || n=-1000
  done
  if grep -q "^result: pages $pages, code 0 " "$dir/far.out" && [ "$n" -eq "$pages" ]; then
    sed -n 's/.*, call \([0-9.]*\) s$/\1/p' "$dir/far.out"
  else
    echo -
  fi
}
