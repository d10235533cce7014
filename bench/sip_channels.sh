#!/usr/bin/env bash
# The SIP line with many calls at once: one kivosip with CHANNELS channels
# (default 30) registered at kamailio on loopback. The first half of the
# channels send: kivosend on sip0, sip1 ... faxes to a kivosip-peer of
# its own that answers. Once all of those are dialling, as many peers call
# the line and kivorec answers on the second half (an incoming call takes
# the first idle channel that a program holds open, and the sending
# channels are busy by then). Dense fine pages (-p, default 1), over T.38
# (the peers take the line's re-INVITE) and over G.711 (SipT38 no, and
# the peers refuse T.38). Error correction (with T.6) is on both ways
# unless -s (sending half) and -r (receiving half) say otherwise.
# It prints, for each medium, the calls delivered pel for pel each way,
# and kivosip's processor time (user + system, from /proc) over the time
# its channels were in a call: as a share of one core per channel in a
# call (the processor seconds over the channel-seconds in a call, counted
# from kivosip's channel events every half second), and over the busy
# time when all channels were in a call. Before the calls, the idle line's
# share of a core over -i seconds (default 20), registered, with no
# program on its channels; and the machine's load (uptime) beside each
# figure.
# Usage: bench/sip_channels.sh BUILD_DIR [-c CHANNELS] [-p PAGES] [-m "MEDIA"] [-i IDLE_SECONDS] [-s ECM] [-r ECM]
#   (a Release build: -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON).
#   KIVO_KEEP_WORK=1 keeps the logs.
set -euo pipefail
build=$(cd "${1:?usage: sip_channels.sh BUILD_DIR [-c CHANNELS] [-p PAGES] [-m MEDIA] [-i IDLE_SECONDS]}" && pwd)
shift
channels=30
pages=1
medias="t38 g711"
idle_seconds=20
send_ecm=yes
receive_ecm=yes
while getopts c:p:m:i:s:r: option; do
  case $option in
    c) channels=$OPTARG ;;
    p) pages=$OPTARG ;;
    m) medias=$OPTARG ;;
    i) idle_seconds=$OPTARG ;;
    s) send_ecm=$OPTARG ;;
    r) receive_ecm=$OPTARG ;;
    *) exit 2 ;;
  esac
done
[[ $channels =~ ^[1-9][0-9]?$ ]] && [ "$channels" -ge 2 ] && [ "$channels" -le 64 ] && [ $((channels % 2)) -eq 0 ] ||
  { echo "channels must be an even number from 2 to 64"; exit 2; }
[[ $pages =~ ^[1-3]$ ]] || { echo "pages must be 1 to 3"; exit 2; }
[[ $idle_seconds =~ ^[0-9]{1,3}$ ]] || { echo "idle seconds must be 0 to 999"; exit 2; }
for ecm in "$send_ecm" "$receive_ecm"; do [[ $ecm =~ ^(yes|no)$ ]] || { echo "ECM is yes or no: $ecm"; exit 2; }; done
for media in $medias; do [[ $media =~ ^(t38|g711)$ ]] || { echo "a medium is t38 or g711: $media"; exit 2; }; done
source_dir=$(cd "$(dirname "$0")/.." && pwd)
peer=$build/sippeer/kivosip-peer
kivosip=$build/kivosip
for program in "$peer" "$kivosip" "$build/kivosend" "$build/kivorec"; do
  [ -x "$program" ] || { echo "no $program"; exit 1; }
done
for tool in python3 kamailio g3topbm; do command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }; done
tmp=$(mktemp -d)
kamailio_pid= line_pid= sampler_pid=
fail() { echo "$*" >&2; exit 1; }
trap '[ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null; [ -n "$line_pid" ] && kill "$line_pid" 2>/dev/null;
  stop_kamailio; [ -n "${KIVO_KEEP_WORK:-}" ] || rm -rf "$tmp"' EXIT
[ -z "${KIVO_KEEP_WORK:-}" ] || echo "logs in $tmp"
source "$source_dir/bench/lib.sh"
source "$source_dir/tests/fixtures/sip/kamailio.sh"
source "$source_dir/tests/fixtures/sip/pages.sh"
source "$source_dir/bench/sip_lib.sh"
make_dense_pages "$pages"
start_kamailio
server=127.0.0.1:$kamailio_port
half=$((channels / 2))
ticks=$(getconf CLK_TCK)
load() { uptime | sed 's/.*load average: //'; }

# cpu_ticks PID: the process's user + system time in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The kivosip under the timeout that started it.
kivosip_pid() { pgrep -P "$line_pid" -x kivosip || echo "$line_pid"; }

# sample DIR PID: every half second a line "seconds cpu_ticks in_call" in
# DIR/samples, in_call being the channels whose last event says "call".
sample() {
  while [ -e "/proc/$2/stat" ]; do
    printf '%s %s %s\n' "$EPOCHREALTIME" "$(cpu_ticks "$2" 2>/dev/null || echo -)" \
      "$(sed -n 's/.*"channel":\([0-9]*\),.*"state":"\([a-z]*\)".*/\1 \2/p' "$1/events.out" |
        awk '{ s[$1] = $2 } END { n = 0; for (c in s) if (s[c] == "call") n++; print n }')"
    sleep 0.5
  done > "$1/samples"
}

# The idle line: registered, its channels open, nobody on them.
if [ "$idle_seconds" -gt 0 ]; then
  start_kivosip "$tmp/idle" 61000 "$channels" yes
  pid=$(kivosip_pid)
  sleep 2
  before=$(cpu_ticks "$pid") started=$EPOCHREALTIME
  sleep "$idle_seconds"
  after=$(cpu_ticks "$pid") ended=$EPOCHREALTIME
  awk -v c="$channels" -v t=$((after - before)) -v hz="$ticks" -v s="$started" -v e="$ended" -v l="$(load)" 'BEGIN {
    printf "idle line, %d channels: %.3f %% of a core over %.0f s (load %s)\n", c, t / hz * 100 / (e - s), e - s, l }'
  stop_kivosip
fi

# run_media MEDIA: all channels busy at once; prints the counts and the
# processor figures.
run_media() {
  local media=$1 t38=yes peer_t38=(--t38 accept) peer_options=() kivo_options=() lossy= seed= dir=$tmp/$1 i pid
  local kivo=$((62000 + ${#media})) senders=() receivers=() kivorec_pids=() sent=0 received=0 time
  [ "$media" = t38 ] || { peer_t38=(--t38 refuse); t38=no; }
  # ecm_options YES_OR_NO: the peers' and kivo's options for that half.
  ecm_options() {
    if [ "$1" = yes ]; then peer_options=(--ecm "${peer_t38[@]}") kivo_options=(); else peer_options=("${peer_t38[@]}") kivo_options=(-E); fi
  }
  start_kivosip "$dir" "$kivo" "$channels" "$t38"
  pid=$(kivosip_pid)
  sample "$dir" "$pid" &
  sampler_pid=$!
  local load_before
  load_before=$(load)
  # The sending half: each kivosend with its own answering peer.
  ecm_options "$send_ecm"
  for i in $(seq 0 $((half - 1))); do
    call_folder "$dir/send$i"
    (
      far_pid=
      peer_receives "$dir/send$i" "$((kivo * 100 + i))"
      kivosend_calls "$dir/send$i" "$dir/links/sip$i" "$((kivo * 100 + i))"
      wait "$far_pid" || true
      sent_time "$dir/send$i" "$pages" > "$dir/send$i/time"
    ) &
    senders+=($!)
  done
  # kivorec on the other half, then, once every sending channel is
  # dialling, the peers that call the line.
  ecm_options "$receive_ecm"
  for i in $(seq "$half" $((channels - 1))); do
    call_folder "$dir/receive$i"
    kivorec_waits "$dir/receive$i" "$dir/links/sip$i"
    kivorec_pids[i]=$kivorec_pid
  done
  for _ in $(seq 600); do
    [ "$(grep -c '"state":"dialing"' "$dir/events.out")" -ge "$half" ] && break
    sleep 0.1
  done
  for i in $(seq "$half" $((channels - 1))); do
    (
      peer_sends "$dir/receive$i" "$((kivo * 100 + i))" "$kivo"
      received_time "$dir/receive$i" "$pages" "${kivorec_pids[i]}" > "$dir/receive$i/time"
    ) &
    receivers+=($!)
  done
  wait "${senders[@]}" "${receivers[@]}" || true
  local load_after
  load_after=$(load)
  stop_kivosip
  wait "$sampler_pid" || true
  sampler_pid=
  for i in $(seq 0 $((half - 1))); do
    time=$(cat "$dir/send$i/time")
    if [ "$time" != - ]; then sent=$((sent + 1)); else echo "  $media send on sip$i: $(head -c 120 "$dir/send$i/far.out"); kivo: $(grep -a -v '^ *$' "$dir/send$i/kivo.out" | tail -1 | head -c 100)"; fi
    echo "$time" >> "$dir/times"
    tidy_call_folder "$dir/send$i"
  done
  for i in $(seq "$half" $((channels - 1))); do
    time=$(cat "$dir/receive$i/time")
    if [ "$time" != - ]; then received=$((received + 1)); else echo "  $media receive on sip$i: $(head -c 120 "$dir/receive$i/far.out"); kivo: $(grep -a -v '^ *$' "$dir/receive$i/kivo.out" | tail -1 | head -c 100)"; fi
    echo "$time" >> "$dir/times"
    tidy_call_folder "$dir/receive$i"
  done
  grep -v -- - "$dir/times" > "$dir/good-times" || true
  echo "$media: sent $sent/$half (ECM $send_ecm) and received $received/$half (ECM $receive_ecm) pel for pel, $pages page(s) each, median call $(median "$dir/good-times") s (load before $load_before, after $load_after)"
  # Processor time per channel in a call: over every half second with a
  # channel in a call, the ticks used against the channel-seconds; and over
  # the time all channels were in a call at once.
  awk -v hz="$ticks" -v all="$channels" '$2 != "-" {
      if (NR > 1 && prev_calls > 0) { busy_ticks += $2 - prev_ticks; chan_s += prev_calls * ($1 - prev_t); wall += $1 - prev_t }
      if (NR > 1 && prev_calls == all) { full_ticks += $2 - prev_ticks; full_s += $1 - prev_t }
      prev_t = $1; prev_ticks = $2; prev_calls = $3; if ($3 > peak) peak = $3
    } END {
      if (chan_s == 0) { print "  no channel was seen in a call"; exit }
      printf "  kivosip: %.2f s of processor over %.0f s with calls (%.0f channel-seconds in a call, at most %d at once): %.3f %% of a core per channel in a call\n",
        busy_ticks / hz, wall, chan_s, peak, busy_ticks / hz * 100 / chan_s
      if (full_s > 0)
        printf "  kivosip with all %d channels in a call: %.1f %% of a core over %.0f s, %.3f %% per channel\n",
          all, full_ticks / hz * 100 / full_s, full_s, full_ticks / hz * 100 / full_s / all
    }' "$dir/samples"
}

for media in $medias; do run_media "$media"; done
