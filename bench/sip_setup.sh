#!/usr/bin/env bash
# How long the SIP line takes to set a call up, and the whole call against
# the same fax through kivoline. One call at a time, one dense fine page,
# without error correction, through kamailio on loopback:
#   send      kivosend on a one-channel kivosip dials a kivosip-peer that
#             answers: from kivosip's INVITE ("calling") to the first T.30
#             frame the peer sends (its DIS)
#   receive   a peer calls the line and kivorec answers: from the INVITE
#             reaching kivosip ("a call from") to the first T.30 frame the
#             peer receives (kivorec's DIS)
# over T.38 (the peer takes the line's re-INVITE) and G.711 (SipT38 no, the
# peer refuses T.38); then kivosend through kivoline to its far end. Each
# log line is stamped with the time it appears. It prints the median of
# the calls for each, the calls' wall time for kivosend (from its start to
# its end, the same measure for the SIP line and kivoline), and the load
# (uptime) beside each.
# Usage: bench/sip_setup.sh BUILD_DIR [-n CALLS] [-m "MEDIA"] [-w "WAYS"]
#   (a Release build: -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON).
#   KIVO_KEEP_WORK=1 keeps the logs.
set -euo pipefail
build=$(cd "${1:?usage: sip_setup.sh BUILD_DIR [-n CALLS] [-m MEDIA] [-w WAYS]}" && pwd)
shift
calls=3
medias="t38 g711"
ways="send receive"
while getopts n:m:w: option; do
  case $option in
    n) calls=$OPTARG ;;
    m) medias=$OPTARG ;;
    w) ways=$OPTARG ;;
    *) exit 2 ;;
  esac
done
[[ $calls =~ ^[1-9][0-9]?$ ]] || { echo "calls must be a number from 1 to 99"; exit 2; }
for media in $medias; do [[ $media =~ ^(t38|g711)$ ]] || { echo "a medium is t38 or g711: $media"; exit 2; }; done
for way in $ways; do [[ $way =~ ^(send|receive)$ ]] || { echo "a way is send or receive: $way"; exit 2; }; done
source_dir=$(cd "$(dirname "$0")/.." && pwd)
peer=$build/sippeer/kivosip-peer
kivosip=$build/kivosip
for program in "$peer" "$kivosip" "$build/kivosend" "$build/kivorec" "$build/line/kivoline"; do
  [ -x "$program" ] || { echo "no $program"; exit 1; }
done
for tool in python3 kamailio g3topbm; do command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }; done
tmp=$(mktemp -d)
kamailio_pid= line_pid=
fail() { echo "$*" >&2; exit 1; }
trap '[ -n "$line_pid" ] && kill "$line_pid" 2>/dev/null; stop_kamailio; [ -n "${KIVO_KEEP_WORK:-}" ] || rm -rf "$tmp"' EXIT
[ -z "${KIVO_KEEP_WORK:-}" ] || echo "logs in $tmp"
source "$source_dir/bench/lib.sh"
source "$source_dir/tests/fixtures/sip/kamailio.sh"
source "$source_dir/tests/fixtures/sip/pages.sh"
source "$source_dir/bench/sip_lib.sh"
make_dense_pages 1
start_kamailio
server=127.0.0.1:$kamailio_port
load() { uptime | sed 's/.*load average: //'; }
# The peer's log at -vv shows the fax engine's frames; stamped.
stamp_peer=stamp_lines
# first_stamp FILE PATTERN: the stamp of FILE's first line matching PATTERN.
first_stamp() { awk -v p="$2" '$0 ~ p { print $1; exit }' "$1"; }

# one_call ID MEDIA WAY: a call in $tmp/ID; its lines "setup SECONDS",
# "wall SECONDS" (kivosend's, sending only) and "ok yes|no" in
# $tmp/ID/figures.
one_call() {
  local id=$1 media=$2 way=$3 dir=$tmp/$1 t38=yes peer_options=(-v) kivo_options=(-E) lossy= seed=
  local kivo=$((64000 + id)) far=$((54000 + id)) far_pid kivorec_pid started ended invite frame time
  if [ "$media" = t38 ]; then peer_options+=(--t38 accept); else peer_options+=(--t38 refuse) t38=no; fi
  start_kivosip "$dir" "$kivo" 1 "$t38" stamped
  call_folder "$dir"
  if [ "$way" = send ]; then
    peer_receives "$dir" "$far"
    started=$EPOCHREALTIME
    kivosend_calls "$dir" "$dir/links/sip0" "$far"
    ended=$EPOCHREALTIME
    wait "$far_pid" || true
    time=$(sent_time "$dir" 1)
    invite=$(first_stamp "$dir/kivosip.log" 'sip0: calling sip:')
    frame=$(first_stamp "$dir/far.log" 'Tx:.*DIS')
    echo "wall $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')" > "$dir/figures"
  else
    kivorec_waits "$dir" "$dir/links/sip0"
    sleep 1
    peer_sends "$dir" "$far" "$kivo"
    time=$(received_time "$dir" 1 "$kivorec_pid")
    invite=$(first_stamp "$dir/kivosip.log" 'sip0: a call from')
    frame=$(first_stamp "$dir/far.log" 'Rx:.*DIS')
    # kivorec answers after its rings: the INVITE to the answer apart.
    awk -v a="$invite" -v b="$(first_stamp "$dir/kivosip.log" 'sip0: the call is up')" \
      'BEGIN { if (a != "" && b != "") printf "answer %.2f\n", b - a }' > "$dir/figures"
  fi
  stop_kivosip
  sleep 0.2  # the stamped logs' last lines
  if [ -n "$invite" ] && [ -n "$frame" ]; then
    awk -v a="$invite" -v b="$frame" 'BEGIN { printf "setup %.2f\n", b - a }' >> "$dir/figures"
  fi
  echo "ok $([ "$time" = - ] && echo no || echo yes)" >> "$dir/figures"
  tidy_call_folder "$dir"
}

# figure NAME KEY IDS...: the median of KEY over those calls' figures.
figure() {
  local key=$1 id
  shift
  : > "$tmp/values"
  for id in "$@"; do sed -n "s/^$key //p" "$tmp/$id/figures" >> "$tmp/values"; done
  median "$tmp/values"
}

id=0
for media in $medias; do
  for way in $ways; do
    ids=() good=0 load_before=$(load)
    for _ in $(seq "$calls"); do
      id=$((id + 1))
      one_call "$id" "$media" "$way"
      ids+=("$id")
      grep -q '^ok yes' "$tmp/$id/figures" && good=$((good + 1))
    done
    printf '%-4s %-7s INVITE to the first T.30 frame: median %s s of %d calls; pel for pel %d/%d' "$media" "$way" \
      "$(figure setup "${ids[@]}")" "$calls" "$good" "$calls"
    [ "$way" = send ] && printf '; kivosend wall median %s s' "$(figure wall "${ids[@]}")"
    [ "$way" = receive ] && printf '; of that, to the answer %s s' "$(figure answer "${ids[@]}")"
    printf ' (load before %s, after %s)\n' "$load_before" "$(load)"
  done
done

# The same page through kivoline: kivosend's wall time (kivoline's far end
# answers 1.5 s after the dial).
work=$tmp/kivoline
mkdir -p "$work"
cp "$build/kivosend" "$source_dir/kivo.cfg" "$tmp/pages/letter.txt" "$work/"
: > "$work/walls"
load_before=$(load)
for i in $(seq "$calls"); do
  "$build/line/kivoline" --link "$work/modem" --receive "$work/received$i.tif" > /dev/null 2> "$work/line$i.log" &
  line_pid=$!
  for _ in $(seq 50); do [ -L "$work/modem" ] && break; sleep 0.1; done
  started=$EPOCHREALTIME
  (cd "$work" && KIVO_COM2="$work/modem" ./kivosend -n -2 -E letter.txt 5551234 < /dev/null > "$work/kivo$i.out" 2>&1) || true
  ended=$EPOCHREALTIME
  wait "$line_pid" || true
  line_pid=
  awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f\n", b - a }' >> "$work/walls"
done
printf 'kivoline     kivosend wall median %s s of %d calls (load before %s, after %s)\n' "$(median "$work/walls")" \
  "$calls" "$load_before" "$(load)"
