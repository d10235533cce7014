#!/usr/bin/env bash
# Calls on a noisy line: kivosend and kivorec through kivoline's white
# noise at several levels, with and without error correction, against two
# fax engine terminals back to back on the same noise (bench/send_floor:
# no modems, the noise added where a signal is, as kivoline adds it). Each
# point is N calls, each on its own draw of the noise (kivoline --seed,
# send_floor's SEED); the pages are three dense fine pages of text (as in
# bench/send_compare.sh), fewer with -p.
#   send     kivosend -n -2 [-E] faxes them to kivoline's far end
#            (--receive, with --t6 for error correction)
#   receive  kivoline's far end sends them (--send, with --t6) to kivorec -n
#   pair     the two terminals (MR without, T.6 with error correction)
# For each level, way and mode it prints the calls delivered pel-exact out
# of N and the median call time of those (kivo: from the dial or the answer
# to the far end's end of the call, as kivoline logs them; the pair: its
# audio plus kivoline's 1.5 s from the dial to the answer for the sending
# way), and kivo's median against the pair's.
# Usage: bench/noise_sweep.sh BUILD_DIR [-n CALLS] [-s SEED] [-p PAGES] [-l "LEVELS"] [-w "WAYS"] [-e "MODES"]
#   CALLS per point (default 5) on the draws SEED, SEED + 1 ... (default 1),
#   PAGES 1 to 3 (default 3), LEVELS in dBm0 (default "-38 -35 -33 -31"),
#   WAYS send, receive or both (the default), MODES yes (error correction),
#   no or both (the default): one run per point, so that several runs
#   share the points out.
#   BUILD_DIR: best a Release build with
#   -DKIVO_BENCH=ON (for bench/send_floor). KIVO_KEEP_WORK=1 keeps the logs.
# Each call's line on standard error is what bench/noise_sweep_summary.py
# reads: it sums up several runs (more draws of a point with -s) and adds
# a comparison of the same share of draws on both sides.
set -euo pipefail
build=$(cd "${1:?usage: noise_sweep.sh BUILD_DIR [-n CALLS] [-p PAGES] [-l LEVELS]}" && pwd)
shift
calls=5
first_seed=1
pages=3
levels="-38 -35 -33 -31"
ways="send receive"
modes="yes no"
while getopts n:s:p:l:w:e: option; do
  case $option in
    n) calls=$OPTARG ;;
    s) first_seed=$OPTARG ;;
    p) pages=$OPTARG ;;
    l) levels=$OPTARG ;;
    w) ways=$OPTARG ;;
    e) modes=$OPTARG ;;
    *) exit 2 ;;
  esac
done
[[ $calls =~ ^[1-9][0-9]*$ ]] || { echo "calls must be a number from 1"; exit 2; }
[[ $first_seed =~ ^[0-9]{1,6}$ ]] || { echo "the seed is a number from 0 to 999999"; exit 2; }
[[ $pages =~ ^[1-3]$ ]] || { echo "pages must be 1 to 3"; exit 2; }
for level in $levels; do [[ $level =~ ^-[0-9]+$ ]] || { echo "a level is a negative number of dBm0: $level"; exit 2; }; done
for way in $ways; do [[ $way =~ ^(send|receive)$ ]] || { echo "a way is send or receive: $way"; exit 2; }; done
for mode in $modes; do [[ $mode =~ ^(yes|no)$ ]] || { echo "error correction is yes or no: $mode"; exit 2; }; done
source_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$source_dir/bench/lib.sh"
for tool in efix g3topbm fax2tiff tiffsplit tifftopnm python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
for program in kivosend kivorec line/kivoline bench/send_floor; do
  [ -x "$build/$program" ] || { echo "no $build/$program"; exit 1; }
done
work=$(mktemp -d)
line_pid=
trap '[ -n "$line_pid" ] && kill "$line_pid" 2>/dev/null; [ -n "${KIVO_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
[ -z "${KIVO_KEEP_WORK:-}" ] || echo "logs in $work"

cp "$build/kivosend" "$build/kivorec" "$source_dir/kivo.cfg" "$work/"
dense_letter "$pages" > "$work/letter.txt"
(cd "$work" && ./kivosend -c -2 letter.txt > /dev/null)
page_files=()
for i in $(seq "$pages"); do page_files+=("$work/lette00$i.fax"); done
fax2tiff -1 -L -A -R 196 -X 1728 -c -o "$work/pages.tif" "${page_files[@]}" 2>/dev/null
# The pages as the far end and the pair send them (the TIFF's rows, a few
# more than the page files' at the end): what kivorec and the pair receive.
tiffsplit "$work/pages.tif" "$work/sent-"
n=0
for page in "$work"/sent-*.tif; do
  n=$((n + 1))
  tifftopnm "$page" > "$work/sent$n.pbm" 2>/dev/null
done

source "$(dirname "$0")/call_timing.sh"

# pel_exact TIFF REFERENCE: the TIFF holds the pages, each equal pel for
# pel to REFERENCE1.pbm, REFERENCE2.pbm ...
pel_exact() {
  local n=0 page
  rm -f "$work"/split-*
  tiffsplit "$1" "$work/split-" 2>/dev/null || return 1
  for page in "$work"/split-*.tif; do
    n=$((n + 1))
    [ "$n" -le "$pages" ] || return 1
    tifftopnm "$page" 2>/dev/null | cmp -s - "$work/$2$n.pbm" || return 1
  done
  [ "$n" -eq "$pages" ]
}
# received_exact: kivorec's pages temp001.tif ... are the pages sent.
received_exact() {
  local i
  for i in $(seq "$pages"); do
    tifftopnm "$work/temp00$i.tif" 2>/dev/null | cmp -s - "$work/sent$i.pbm" || return 1
  done
  [ ! -e "$work/temp00$((pages + 1)).tif" ]
}
# note WAY LEVEL SEED ECM STATUS VERDICT: one call on standard error.
note() { printf '  %-8s %s dBm0 seed %s ECM %s: status %s, %s\n' "$@" >&2; }

# One kivo call; appends its call time to $work/times when delivered.
call_send() {  # LEVEL SEED ECM(0/1)
  local far=() kivo=()
  [ "$3" = 1 ] && far=(--t6) || kivo=(-E)
  rm -f "$work/received.tif"
  start_line "send$1.$2.$3" --receive "$work/received.tif" --noise "$1" --seed "$2" "${far[@]}"
  KIVO_COM2="$work/modem" run send timeout 600 ./kivosend -n -2 "${kivo[@]}" letter.txt 5551234 || true
  end_line "send$1.$2.$3" > /dev/null
  cp "$work/send.log" "$work/kivosend$1.$2.$3.log"
  read -r _ _ status < "$work/send.time"
  # The pages as this call drew them (their header tells the time).
  for i in $(seq "$pages"); do g3topbm -reversebits "$work/lette00$i.fax" > "$work/page$i.pbm" 2>/dev/null; done
  if [ "$status" -eq 0 ] && pel_exact "$work/received.tif" page; then
    between "$work/line-send$1.$2.$3.log" 'dialling' 'far end: call ended' >> "$work/times"
    echo >> "$work/times"
    note send "$1" "$2" "$3" "$status" "delivered in $(tail -1 "$work/times") s"
  else
    note send "$1" "$2" "$3" "$status" "not delivered pel for pel"
  fi
}
call_receive() {  # LEVEL SEED ECM(0/1)
  local far=() kivo=()
  [ "$3" = 1 ] && far=(--t6) || kivo=(-E)
  rm -f "$work"/temp0*
  start_line "receive$1.$2.$3" --send "$work/pages.tif" --noise "$1" --seed "$2" "${far[@]}"
  KIVO_COM2="$work/modem" run receive timeout 600 ./kivorec -n -t "${kivo[@]}" || true
  end_line "receive$1.$2.$3" > /dev/null
  cp "$work/receive.log" "$work/kivorec$1.$2.$3.log"
  read -r _ _ status < "$work/receive.time"
  if [ "$status" -eq "$pages" ] && received_exact; then
    between "$work/line-receive$1.$2.$3.log" 'A: answering' 'far end: call ended' >> "$work/times"
    echo >> "$work/times"
    note receive "$1" "$2" "$3" "$status" "delivered in $(tail -1 "$work/times") s"
  else
    note receive "$1" "$2" "$3" "$status" "not delivered pel for pel"
  fi
}
call_pair() {  # LEVEL SEED ECM(0/1) WAY
  local coding=mr out
  [ "$3" = 1 ] && coding=t6
  rm -f "$work/pair.tif"
  out=$("$build/bench/send_floor" "$work/pages.tif" "$work/pair.tif" 40 "$coding" "$1" "$2" 2>/dev/null) || true
  if ! pel_exact "$work/pair.tif" sent; then
    note pair "$1" "$2" "$3" "${out:-none}" "not delivered pel for pel"
    return 0
  fi
  note pair "$1" "$2" "$3" "$out" "delivered"
  # The sending way counts from the dial: kivoline answers 1.5 s after it.
  awk -v t="${out%% s*}" -v w="$4" 'BEGIN { printf "%.2f\n", t + (w == "send" ? 1.5 : 0) }' >> "$work/times"
}
# point NAME: "delivered/N median" of the times the calls left.
point() {
  sort -n "$work/times" | awk -v n="$calls" '{ t[NR] = $1 } END {
    if (NR == 0) { printf "0/%d      -  ", n; exit }
    m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "%d/%d %7.1f s", NR, n, m }'
}

printf '%-7s %-8s %-5s  %-16s %-16s %s\n' level way ECM kivo pair "kivo/pair"
for level in $levels; do
  for way in $ways; do
    for mode in $modes; do
      ecm=0
      [ "$mode" = yes ] && ecm=1
      : > "$work/times"
      for seed in $(seq "$first_seed" $((first_seed + calls - 1))); do "call_$way" "$level" "$seed" "$ecm"; done
      kivo=$(point)
      kivo_median=$(median "$work/times")
      : > "$work/times"
      for seed in $(seq "$first_seed" $((first_seed + calls - 1))); do call_pair "$level" "$seed" "$ecm" "$way"; done
      pair=$(point)
      pair_median=$(median "$work/times")
      ratio=-
      [ -n "$kivo_median" ] && [ -n "$pair_median" ] &&
        ratio=$(awk -v k="$kivo_median" -v p="$pair_median" 'BEGIN { printf "%.2f", k / p }')
      printf '%-7s %-8s %-5s  %-16s %-16s %s\n' "$level" "$way" "$([ "$ecm" = 1 ] && echo yes || echo no)" \
        "$kivo" "$pair" "$ratio"
    done
  done
done
