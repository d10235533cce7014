#!/usr/bin/env bash
# One fax call, three fine pages, through kivoline, received three ways:
#   kivorec    kivorec -n answers kivoline's far end (--send); it offers
#              two-dimensional coding, so the pages come as MR
#   kivorec-m  kivorec -n -m: one-dimensional coding only
#   kivorec-ecm kivorec -n to a far end with error correction and T.6
#              (kivoline --t6): the pages come as T.6 in ECM blocks
#   efax       efax -r answers the same far end with the same pages
# and prints for each the call's length as kivoline saw it (from the answer
# to the end of the far end's call), the receiver's processor time and its
# share of the call, and how soon CFR and MCF followed what triggers them
# (the end of the training check, each post-message command), and the call
# time against efax's.
# Usage: bench/receive_call.sh BUILD_DIR (best a build without sanitizers:
# cmake -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(cd "${1:?usage: receive_call.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
for tool in efax efix tiffcp python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
for program in kivorec line/kivoline; do
  [ -x "$build/$program" ] || { echo "no $build/$program"; exit 1; }
done
work=$(mktemp -d)
line_pid=
trap '[ -n "$line_pid" ] && kill "$line_pid" 2>/dev/null; [ -n "${KIVO_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

cp "$build/kivorec" "$source_dir/kivo.cfg" "$work/"
for i in $(seq 150); do echo "Line $i of the receive benchmark, page $(( (i - 1) / 66 + 1 ))"; done > "$work/document.txt"
efix -i text -o tiffg3 -n "$work/page.%d" "$work/document.txt" 2>/dev/null
tiffcp "$work/page.1" "$work/page.2" "$work/page.3" "$work/document.tif"

source "$(dirname "$0")/call_timing.sh"

report() {
  local wall cpu status
  read -r wall cpu status < "$work/$1.time"
  awk -v n="$1" -v w="$wall" -v u="$cpu" -v s="$status" '
    / A: answering/ && !a { a = $1 }
    / far end: call ended/ && !e { e = $1 }
    / A -> NO CARRIER/ { nc = $1 }
    / far end: <- CFR/ && nc { cfr = $1 - nc; nc = 0 }
    / far end: -> (MPS|EOP|EOM)/ { ppm = $1 }
    / far end: <- MCF/ && ppm { mcf += $1 - ppm; pages++; ppm = 0 }
    END {
      c = e - a
      printf "%-9s status %3d  wall %6.2f s  call %6.2f s  cpu %.4f s (%.3f %% of the call)  CFR after %.0f ms  MCF after %.0f ms (mean of %d)\n",
        n, s, w, c, u, u * 100 / c, cfr * 1000, pages ? mcf * 1000 / pages : 0, pages
      print c > "'"$work/$1.call"'" }' "$work/line-$1.log"
}
# against NAME: NAME's call time as a share of efax's.
against() {
  awk -v n="$1" -v c="$(cat "$work/$1.call")" -v e="$(cat "$work/efax.call")" 'BEGIN {
    printf "%-9s call %.3f of efax'"'"'s\n", n, c / e }'
}

start_line kivorec --send "$work/document.tif"
run kivorec env KIVO_COM2="$work/modem" ./kivorec -n
echo "kivorec: $(end_line kivorec)"
start_line kivorec-m --send "$work/document.tif"
run kivorec-m env KIVO_COM2="$work/modem" ./kivorec -n -m
echo "kivorec-m: $(end_line kivorec-m)"
start_line kivorec-ecm --send "$work/document.tif" --t6
run kivorec-ecm env KIVO_COM2="$work/modem" ./kivorec -n
echo "kivorec-ecm: $(end_line kivorec-ecm)"
start_line efax --send "$work/document.tif"
run efax efax -d "$work/modem" -r "$work/efax-rx"
echo "efax:    $(end_line efax)"
report kivorec
report kivorec-m
report kivorec-ecm
report efax
against kivorec
against kivorec-m
against kivorec-ecm
