#!/usr/bin/env bash
# Fax over SIP under packet loss: calls through kamailio on loopback to and
# from kivosip-peer (the fax engine's own terminals on libre), three dense
# fine pages each (fewer with -p), at several loss levels, over T.38 and
# over G.711, with and without error correction. The peer that stands for
# the far end makes the loss on what it sends (--loss, --burst): random
# loss, or bursts of three at the same average rate ("1b3").
#   pair     the baseline: two peers, the far end sending (way receive) or
#            receiving (way send); the other peer stands where kivo will.
#            T.38: the answerer re-INVITEs to T.38 once the call is up;
#            G.711: the caller refuses T.38.
# For each point it prints the calls delivered pel-exact out of N and the
# median call time of those (the far end's, from its INVITE sent or
# received to its hang-up).
# Usage: bench/sip_loss_sweep.sh BUILD_DIR [-n CALLS] [-p PAGES] [-l "LOSSES"] [-m "MEDIA"] [-w "WAYS"] [-e "ECM"]
#   CALLS per point (default 20), PAGES 1 to 3 (default 3),
#   LOSSES in percent, NbM for N % in bursts of M (default "0 1 5 10 1b3"),
#   MEDIA t38 and/or g711, WAYS send and/or receive, ECM yes and/or no
#   (defaults: all). KIVO_KEEP_WORK=1 keeps the logs.
set -euo pipefail
build=$(cd "${1:?usage: sip_loss_sweep.sh BUILD_DIR [-n CALLS] [-p PAGES] [-l LOSSES] [-m MEDIA] [-w WAYS] [-e ECM]}" && pwd)
shift
calls=20
pages=3
losses="0 1 5 10 1b3"
medias="t38 g711"
ways="send receive"
ecms="yes no"
while getopts n:p:l:m:w:e: option; do
  case $option in
    n) calls=$OPTARG ;;
    p) pages=$OPTARG ;;
    l) losses=$OPTARG ;;
    m) medias=$OPTARG ;;
    w) ways=$OPTARG ;;
    e) ecms=$OPTARG ;;
    *) exit 2 ;;
  esac
done
[[ $calls =~ ^[1-9][0-9]{0,3}$ ]] || { echo "calls must be a number from 1 to 9999"; exit 2; }
[[ $pages =~ ^[1-3]$ ]] || { echo "pages must be 1 to 3"; exit 2; }
for loss in $losses; do [[ $loss =~ ^[0-9]{1,2}(b[1-9])?$ ]] || { echo "a loss is a percentage, or NbM: $loss"; exit 2; }; done
for media in $medias; do [[ $media =~ ^(t38|g711)$ ]] || { echo "a medium is t38 or g711: $media"; exit 2; }; done
for way in $ways; do [[ $way =~ ^(send|receive)$ ]] || { echo "a way is send or receive: $way"; exit 2; }; done
for ecm in $ecms; do [[ $ecm =~ ^(yes|no)$ ]] || { echo "ECM is yes or no: $ecm"; exit 2; }; done
source_dir=$(cd "$(dirname "$0")/.." && pwd)
peer=$build/sippeer/kivosip-peer
for program in "$peer" "$build/kivosend"; do [ -x "$program" ] || { echo "no $program"; exit 1; }; done
for tool in python3 kamailio; do command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }; done
tmp=$(mktemp -d)
kamailio_pid=
fail() { echo "$*" >&2; exit 1; }
trap 'stop_kamailio; [ -n "${KIVO_KEEP_WORK:-}" ] || rm -rf "$tmp"' EXIT
[ -z "${KIVO_KEEP_WORK:-}" ] || echo "logs in $tmp"
source "$source_dir/bench/lib.sh"
source "$source_dir/tests/fixtures/sip/kamailio.sh"
source "$source_dir/tests/fixtures/sip/pages.sh"
make_dense_pages "$pages"
start_kamailio
server=127.0.0.1:$kamailio_port
free_port() { python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# The two peers keep their SIP ports from call to call, so that each
# registration takes the place of the one before.
near_listen=127.0.0.1:$(free_port)
far_listen=127.0.0.1:$(free_port)

# peer_options MEDIA ECM LOSS SEED ROLE: the options of a peer in a call:
# ROLE far (making the loss) or near, answering or calling.
loss_options() {
  local loss=${1%%b*} burst=1
  [[ $1 == *b* ]] && burst=${1##*b}
  echo "--loss $loss --burst $burst"
}
# call_pair MEDIA WAY ECM LOSS SEED: one call between two peers; appends
# the far end's call time to $tmp/times when the pages came pel-exact.
call_pair() {
  local media=$1 way=$2 ecm=$3 loss=$4 seed=$5 caller=() answerer=() far_out ecm_option=()
  [ "$ecm" = yes ] && ecm_option=(--ecm)
  if [ "$media" = t38 ]; then answerer=(--t38 switch); else caller=(--t38 refuse); fi
  # send: the far end answers and receives; receive: it calls and sends.
  local lossy
  lossy=$(loss_options "$loss")
  if [ "$way" = send ]; then
    answerer+=(--listen "$far_listen" --user far $lossy --seed "$seed")
    caller+=(--listen "$near_listen" --user near)
    far_out=$tmp/answerer.out
  else
    answerer+=(--listen "$near_listen" --user near)
    caller+=(--listen "$far_listen" --user far $lossy --seed "$seed")
    far_out=$tmp/caller.out
  fi
  rm -f "$tmp/received.tif" "$tmp"/answerer.* "$tmp"/caller.*
  timeout -k 10 600 "$peer" --server "$server" --receive "$tmp/received.tif" --timeout 590 -v "${ecm_option[@]}" \
    "${answerer[@]}" > "$tmp/answerer.out" 2> "$tmp/answerer.log" &
  local answerer_pid=$!
  for _ in $(seq 100); do grep -q registered "$tmp/answerer.log" 2>/dev/null && break; sleep 0.1; done
  local to=near
  [ "$way" = receive ] || to=far
  timeout -k 10 600 "$peer" --server "$server" --send "$tmp/pages.tif" --to "$to" --timeout 590 -v \
    "${ecm_option[@]}" "${caller[@]}" > "$tmp/caller.out" 2> "$tmp/caller.log" || true
  wait "$answerer_pid" || true
  local verdict="not delivered pel for pel"
  if grep -q "^result: pages $pages, code 0 " "$tmp/answerer.out" && pel_exact "$tmp/received.tif" > /dev/null; then
    sed -n 's/.*, call \([0-9.]*\) s$/\1/p' "$far_out" >> "$tmp/times"
    verdict="delivered in $(tail -1 "$tmp/times") s"
  fi
  if [ -n "${KIVO_KEEP_WORK:-}" ]; then
    for f in answerer.out answerer.log caller.out caller.log; do cp "$tmp/$f" "$tmp/pair-$media-$way-$ecm-$loss-$seed-$f"; done
  fi
  printf '  pair %-4s %-7s ECM %-3s loss %-4s seed %s: %s (%s)\n' "$media" "$way" "$ecm" "$loss" "$seed" "$verdict" \
    "$(head -c 120 "$far_out")" >&2
}

# point: "delivered/N median" of the times the calls left.
point() {
  sort -n "$tmp/times" | awk -v n="$calls" '{ t[NR] = $1 } END {
    if (NR == 0) { printf "0/%d      -  ", n; exit }
    m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "%d/%d %7.1f s", NR, n, m }'
}

printf '%-5s %-5s %-8s %-4s %s\n' loss media way ECM pair
for loss in $losses; do
  for media in $medias; do
    for way in $ways; do
      for ecm in $ecms; do
        : > "$tmp/times"
        for seed in $(seq "$calls"); do call_pair "$media" "$way" "$ecm" "$loss" "$seed"; done
        printf '%-5s %-5s %-8s %-4s %s\n' "$loss" "$media" "$way" "$ecm" "$(point)"
      done
    done
  done
done
