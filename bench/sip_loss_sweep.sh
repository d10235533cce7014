#!/usr/bin/env bash
# Fax over SIP under packet loss: calls through kamailio on loopback to and
# from kivosip-peer (the fax engine's own terminals on libre), three dense
# fine pages each (fewer with -p), at several loss levels, over T.38 and
# over G.711, with and without error correction. The peer that stands for
# the far end makes the loss on what it sends (--loss, --burst): random
# loss, or bursts of three at the same average rate ("1b3").
#   kivo     kivosip (one channel, its own user) with kivosend -n -2
#            dialling the far end (way send) or kivorec -w2 -t answering
#            it (way receive); -E on both without error correction. T.38:
#            SipT38 yes and the far end takes the re-INVITE; G.711: SipT38
#            no and the far end refuses T.38 as well.
#   pair     the baseline: two peers, the far end sending (way receive) or
#            receiving (way send); the other peer stands where kivo is.
#            T.38: the answerer re-INVITEs to T.38 once the call is up;
#            G.711: the caller refuses T.38.
# For each point it prints the calls delivered pel-exact out of N and the
# median call time of those (the far end's, from its INVITE sent or
# received to its hang-up), for kivo and for the pair. Pages: kivosend's
# own page files (sending) or the TIFF the far end sends (receiving).
# Usage: bench/sip_loss_sweep.sh BUILD_DIR [-n CALLS] [-j CALLS_AT_ONCE] [-p PAGES] [-l "LOSSES"] [-m "MEDIA"]
#                                 [-w "WAYS"] [-e "ECM"] [-k "WHO"] [-r DEPTH]
#   CALLS per point (default 20), CALLS_AT_ONCE (default 1; each call has
#   its own peers and users, all through the one kamailio), PAGES 1 to 3
#   (default 3),
#   LOSSES in percent, NbM for N % in bursts of M (default "0 1 5 10 1b3"),
#   MEDIA t38 and/or g711, WAYS send and/or receive, ECM yes and/or no,
#   WHO kivo and/or pair (defaults: all), DEPTH the UDPTL redundancy on
#   both ends (default: each end's own, 3). KIVO_KEEP_WORK=1 keeps the logs.
set -euo pipefail
build=$(cd "${1:?usage: sip_loss_sweep.sh BUILD_DIR [-n CALLS] [-p PAGES] [-l LOSSES] [-m MEDIA] [-w WAYS] [-e ECM]}" && pwd)
shift
calls=20
parallel=1
pages=3
losses="0 1 5 10 1b3"
medias="t38 g711"
ways="send receive"
ecms="yes no"
whos="kivo pair"
redundancy=
while getopts n:j:p:l:m:w:e:k:r: option; do
  case $option in
    n) calls=$OPTARG ;;
    j) parallel=$OPTARG ;;
    p) pages=$OPTARG ;;
    l) losses=$OPTARG ;;
    m) medias=$OPTARG ;;
    w) ways=$OPTARG ;;
    e) ecms=$OPTARG ;;
    k) whos=$OPTARG ;;
    r) redundancy=$OPTARG ;;
    *) exit 2 ;;
  esac
done
[[ $calls =~ ^[1-9][0-9]{0,3}$ ]] || { echo "calls must be a number from 1 to 9999"; exit 2; }
[[ $parallel =~ ^([1-9]|[1-3][0-9])$ ]] || { echo "calls at once must be 1 to 39"; exit 2; }
[[ $pages =~ ^[1-3]$ ]] || { echo "pages must be 1 to 3"; exit 2; }
for loss in $losses; do [[ $loss =~ ^[0-9]{1,2}(b[1-9])?$ ]] || { echo "a loss is a percentage, or NbM: $loss"; exit 2; }; done
for media in $medias; do [[ $media =~ ^(t38|g711)$ ]] || { echo "a medium is t38 or g711: $media"; exit 2; }; done
for way in $ways; do [[ $way =~ ^(send|receive)$ ]] || { echo "a way is send or receive: $way"; exit 2; }; done
for ecm in $ecms; do [[ $ecm =~ ^(yes|no)$ ]] || { echo "ECM is yes or no: $ecm"; exit 2; }; done
for who in $whos; do [[ $who =~ ^(kivo|pair)$ ]] || { echo "who is kivo or pair: $who"; exit 2; }; done
[[ -z $redundancy || $redundancy =~ ^[0-7]$ ]] || { echo "redundancy must be 0 to 7"; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
peer=$build/sippeer/kivosip-peer
kivosip=$build/kivosip
for program in "$peer" "$build/kivosend"; do [ -x "$program" ] || { echo "no $program"; exit 1; }; done
[[ " $whos " != *" kivo "* ]] || for program in "$kivosip" "$build/kivorec"; do
  [ -x "$program" ] || { echo "no $program"; exit 1; }
done
for tool in python3 kamailio g3topbm; do command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }; done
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
source "$source_dir/bench/sip_lib.sh"

# loss_options LOSS: the far end's options for "5" or "1b3".
loss_options() {
  local loss=${1%%b*} burst=1
  [[ $1 == *b* ]] && burst=${1##*b}
  echo "--loss $loss --burst $burst"
}
# call_pair ID MEDIA WAY ECM LOSS SEED: one call between two peers, in
# its own folder $tmp/ID with its own users; its line in $tmp/ID/result:
# the point, then the far end's call time when the pages came pel-exact,
# else "-".
call_pair() {
  local id=$1 media=$2 way=$3 ecm=$4 loss=$5 seed=$6 caller=() answerer=() far_out both_options=() lossy
  local dir=$tmp/$id near=$((70000 + $1)) far=$((50000 + $1))
  mkdir -p "$dir"
  [ "$ecm" = yes ] && both_options=(--ecm)
  [ -z "$redundancy" ] || both_options+=(--redundancy "$redundancy")
  if [ "$media" = t38 ]; then answerer=(--t38 switch); else caller=(--t38 refuse); fi
  lossy=$(loss_options "$loss")
  # send: the far end answers and receives; receive: it calls and sends.
  if [ "$way" = send ]; then
    answerer+=(--user "$far" $lossy --seed "$seed")
    caller+=(--user "$near" --to "$far")
    far_out=$dir/answerer.out
  else
    answerer+=(--user "$near")
    caller+=(--user "$far" --to "$near" $lossy --seed "$seed")
    far_out=$dir/caller.out
  fi
  timeout -k 10 600 "$peer" --server "$server" --listen "127.0.0.1:$(free_port)" --receive "$dir/received.tif" \
    --timeout 590 -v "${both_options[@]}" "${answerer[@]}" > "$dir/answerer.out" 2> "$dir/answerer.log" &
  local answerer_pid=$!
  for _ in $(seq 100); do grep -q registered "$dir/answerer.log" 2>/dev/null && break; sleep 0.1; done
  timeout -k 10 600 "$peer" --server "$server" --listen "127.0.0.1:$(free_port)" --send "$tmp/pages.tif" \
    --timeout 590 -v "${both_options[@]}" "${caller[@]}" > "$dir/caller.out" 2> "$dir/caller.log" || true
  wait "$answerer_pid" || true
  local time=-
  if grep -q "^result: pages $pages, code 0 " "$dir/answerer.out" && pel_exact "$dir/received.tif" > /dev/null; then
    time=$(sed -n 's/.*, call \([0-9.]*\) s$/\1/p' "$far_out")
  fi
  echo "$loss $media $way $ecm pair $time" > "$dir/result"
  printf '  pair %-4s %-7s ECM %-3s loss %-4s seed %-3s %s\n' "$media" "$way" "$ecm" "$loss" "$seed" \
    "$([ "$time" = - ] && echo "not delivered pel for pel:" || echo "delivered:") $(head -c 120 "$far_out")" >&2
  [ -n "${KIVO_KEEP_WORK:-}" ] || rm -f "$dir/received.tif"
}

# call_kivo ID MEDIA WAY ECM LOSS SEED: one call between kivo (kivosip
# and kivosend or kivorec) and a peer, in $tmp/ID; its result as
# call_pair's.
call_kivo() {
  local id=$1 media=$2 way=$3 ecm=$4 loss=$5 seed=$6 peer_options=() kivo_options=() t38=yes lossy far_pid
  local dir=$tmp/$id kivo=$((60000 + $1)) far=$((50000 + $1)) line_pid kivorec_pid verdict time
  if [ "$ecm" = yes ]; then peer_options=(--ecm); else kivo_options=(-E); fi
  if [ "$media" = t38 ]; then peer_options+=(--t38 accept); else peer_options+=(--t38 refuse) t38=no; fi
  [ -z "$redundancy" ] || peer_options+=(--redundancy "$redundancy")
  lossy=$(loss_options "$loss")
  start_kivosip "$dir" "$kivo" 1 "$t38"
  call_folder "$dir"
  if [ "$way" = send ]; then
    peer_receives "$dir" "$far"
    kivosend_calls "$dir" "$dir/links/sip0" "$far"
    wait "$far_pid" || true
    time=$(sent_time "$dir" "$pages")
  else
    kivorec_waits "$dir" "$dir/links/sip0"
    sleep 1
    peer_sends "$dir" "$far" "$kivo"
    time=$(received_time "$dir" "$pages" "$kivorec_pid")
  fi
  stop_kivosip
  echo "$loss $media $way $ecm kivo $time" > "$dir/result"
  verdict=$([ "$time" = - ] && echo "not delivered pel for pel:" || echo "delivered:")
  printf '  kivo %-4s %-7s ECM %-3s loss %-4s seed %-3s %s %s; kivo: %s\n' "$media" "$way" "$ecm" "$loss" "$seed" \
    "$verdict" "$(head -c 120 "$dir/far.out")" "$(grep -a -v '^ *$' "$dir/kivo.out" | tail -1 | head -c 100)" >&2
  tidy_call_folder "$dir"
}

# point LOSS MEDIA WAY ECM WHO: "delivered/N median" of the calls' results.
point() {
  cat "$tmp"/*/result | awk -v n="$calls" -v key="$1 $2 $3 $4 $5" '$1 " " $2 " " $3 " " $4 " " $5 == key && $6 != "-" { print $6 }' |
    sort -n | awk -v n="$calls" '{ t[NR] = $1 } END {
    if (NR == 0) { printf "0/%d      -  ", n; exit }
    m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "%d/%d %7.1f s", NR, n, m }'
}

# All calls, CALLS_AT_ONCE at a time, then the table. Only the calls are
# waited for (kamailio runs in the background too).
running=()
wait_for_room() {
  local pid still=()
  while :; do
    still=()
    for pid in "${running[@]}"; do kill -0 "$pid" 2>/dev/null && still+=("$pid"); done
    running=("${still[@]}")
    [ "${#running[@]}" -ge "$1" ] || return 0
    sleep 0.5
  done
}
id=0
for loss in $losses; do
  for media in $medias; do
    for way in $ways; do
      for ecm in $ecms; do
        for who in $whos; do
          for seed in $(seq "$calls"); do
            wait_for_room "$parallel"
            id=$((id + 1))
            "call_$who" "$id" "$media" "$way" "$ecm" "$loss" "$seed" &
            running+=($!)
          done
        done
      done
    done
  done
done
wait_for_room 1
printf '%-5s %-5s %-8s %-4s' loss media way ECM
for who in $whos; do printf '  %-16s' "$who"; done
echo
for loss in $losses; do
  for media in $medias; do
    for way in $ways; do
      for ecm in $ecms; do
        printf '%-5s %-5s %-8s %-4s' "$loss" "$media" "$way" "$ecm"
        for who in $whos; do printf '  %-16s' "$(point "$loss" "$media" "$way" "$ecm" "$who")"; done
        echo
      done
    done
  done
done
