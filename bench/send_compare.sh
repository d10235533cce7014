#!/usr/bin/env bash
# One fax call, three dense fine pages of text, through kivoline, five ways:
#   kivosend   faxes the text itself (kivosend -n -2); the far end offers
#              two-dimensional coding, so the pages go as MR
#   kivosend-ecm the same to a far end that offers error correction and T.6
#              (kivoline --t6): the pages go as T.6 in ECM blocks
#   kivosend-m the same with -m: packed one-dimensional MH
#   efax       faxes the same pages: kivosend's page files decoded to PBM and
#              wrapped with `efix -i pbm -o tiffg3`
#   floor      two fax engine terminals back to back on the same pages, no
#              modems, plus kivoline's 1.5 s from the dial to the answer:
#              with MH, with MR and with ECM and T.6; each kivosend call is
#              measured against the floor of its coding
# and prints for each the wall time of the program, its processor time and
# that time's share of the call, how far the call is behind the floor, and
# its call time against efax's.
# Usage: bench/send_compare.sh BUILD_DIR (a build with -DKIVO_BENCH=ON,
# best without sanitizers: cmake -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON)
set -euo pipefail
build=$(cd "${1:?usage: send_compare.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$source_dir/bench/lib.sh"
for tool in efax efix g3topbm fax2tiff python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
for program in kivosend line/kivoline bench/send_floor; do
  [ -x "$build/$program" ] || { echo "no $build/$program"; exit 1; }
done
work=$(mktemp -d)
line_pid=
trap '[ -n "$line_pid" ] && kill "$line_pid" 2>/dev/null; [ -n "${KIVO_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

cp "$build/kivosend" "$source_dir/kivo.cfg" "$work/"
# Three pages full of text, 54 lines of 76 characters each, a different
# line every time so that no two scan lines repeat a pattern for long.
dense_letter 3 > "$work/letter.txt"
(cd "$work" && ./kivosend -c -2 letter.txt > /dev/null)
for i in 1 2 3; do
  g3topbm -reversebits "$work/lette00$i.fax" > "$work/page$i.pbm" 2>/dev/null
  efix -i pbm -o tiffg3 "$work/page$i.pbm" > "$work/page$i.tif" 2>/dev/null
done

source "$(dirname "$0")/call_timing.sh"

# report NAME [FLOOR]: the program's times against the call as kivoline saw
# it, from the dial to the end of the far end's call, and against FLOOR
# (default: the MH floor).
report() {
  local wall cpu status call
  read -r wall cpu status < "$work/$1.time"
  call=$(between "$work/line-$1.log" 'dialling' 'far end: call ended')
  awk -v n="$1" -v w="$wall" -v u="$cpu" -v c="$call" -v f="${2:-$floor}" -v s="$status" 'BEGIN {
    printf "%-10s status %d  wall %6.2f s  call %6.2f s (%+.1f %% from the floor)  cpu %.4f s (%.3f %% of the call)\n",
      n, s, w, c, (c - f) * 100 / f, u, u * 100 / c }'
  echo "$call" > "$work/$1.call"
}
# against NAME: NAME's call time as a share of efax's.
against() {
  awk -v n="$1" -v c="$(cat "$work/$1.call")" -v e="$(cat "$work/efax.call")" 'BEGIN {
    printf "%-10s call %.3f of efax'"'"'s\n", n, c / e }'
}

fax2tiff -1 -L -A -R 196 -X 1728 -c -o "$work/pages.tif" "$work"/lette00[123].fax 2>/dev/null
engine=$("$build/bench/send_floor" "$work/pages.tif" "$work/floor.tif" 2>/dev/null)
floor=$(awk -v t="${engine%% s*}" 'BEGIN { printf "%.2f", t + 1.5 }')
echo "floor     call ${floor} s (${engine}, plus 1.5 s to the answer)"
engine_mr=$("$build/bench/send_floor" "$work/pages.tif" "$work/floor-mr.tif" 40 mr 2>/dev/null)
floor_mr=$(awk -v t="${engine_mr%% s*}" 'BEGIN { printf "%.2f", t + 1.5 }')
echo "floor MR  call ${floor_mr} s (${engine_mr}, plus 1.5 s to the answer)"
engine_t6=$("$build/bench/send_floor" "$work/pages.tif" "$work/floor-t6.tif" 40 t6 2>/dev/null)
floor_t6=$(awk -v t="${engine_t6%% s*}" 'BEGIN { printf "%.2f", t + 1.5 }')
echo "floor T.6 call ${floor_t6} s (${engine_t6}, ECM, plus 1.5 s to the answer)"

start_line kivosend --receive "$work/received-kivosend.tif"
KIVO_COM2="$work/modem" run kivosend ./kivosend -n -2 letter.txt 5551234
echo "kivoline: $(end_line kivosend)"
report kivosend "$floor_mr"

start_line kivosend-ecm --receive "$work/received-kivosend-ecm.tif" --t6
KIVO_COM2="$work/modem" run kivosend-ecm ./kivosend -n -2 letter.txt 5551234
echo "kivoline: $(end_line kivosend-ecm)"
report kivosend-ecm "$floor_t6"

start_line kivosend-m --receive "$work/received-kivosend-m.tif"
KIVO_COM2="$work/modem" run kivosend-m ./kivosend -n -2 -m letter.txt 5551234
echo "kivoline: $(end_line kivosend-m)"
report kivosend-m

start_line efax --receive "$work/received-efax.tif"
run efax efax -d "$work/modem" -l "EFAX" -h "" -t 5551234 page1.tif page2.tif page3.tif
echo "kivoline: $(end_line efax)"
report efax
against kivosend
against kivosend-ecm
against kivosend-m
