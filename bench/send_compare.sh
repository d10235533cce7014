#!/usr/bin/env bash
# One fax call, three fine pages, through kivoline, three ways:
#   kivosend   faxes the text itself (kivosend -n -2)
#   efax       faxes the same pages: kivosend's page files decoded to PBM and
#              wrapped with `efix -i pbm -o tiffg3`
#   floor      two fax engine terminals back to back on the same pages, no
#              modems, plus kivoline's 1.5 s from the dial to the answer
# and prints for each the wall time of the program, its processor time and
# that time's share of the call, and how far the call is behind the floor.
# Usage: bench/send_compare.sh BUILD_DIR (a build with -DKIVO_BENCH=ON,
# best without sanitizers: cmake -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON)
set -euo pipefail
build=$(cd "${1:?usage: send_compare.sh BUILD_DIR}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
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
{ cat "$source_dir/tests/fixtures/kivoline/page.txt"; printf '\fSecond page\n'; printf '\fThird page\n'; } > "$work/letter.txt"
(cd "$work" && ./kivosend -c -2 letter.txt > /dev/null)
for i in 1 2 3; do
  g3topbm -reversebits "$work/lette00$i.fax" > "$work/page$i.pbm" 2>/dev/null
  efix -i pbm -o tiffg3 "$work/page$i.pbm" > "$work/page$i.tif" 2>/dev/null
done

# Lines stamped with the time they appear.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
# Seconds between the first lines matching $2 and $3 of stamped file $1.
between() {
  awk -v a="$2" -v b="$3" '$0 ~ a && !s { s = $1 } $0 ~ b && s && !e { e = $1 } END { printf "%.2f", e - s }' "$1"
}

start_line() {  # NAME OPTIONS...: the line's log with -v, stamped, in line-NAME.log
  local name=$1
  shift
  "$build/line/kivoline" -v "$@" --link "$work/modem" > /dev/null 2> >(stamp > "$work/line-$name.log") &
  line_pid=$!
  for _ in $(seq 50); do [ -L "$work/modem" ] && return 0; sleep 0.1; done
  echo "kivoline did not start"; exit 1
}
end_line() {  # NAME
  wait "$line_pid" || true
  line_pid=
  sleep 0.2  # the stamped log's last lines
  grep -o 'summary: .*' "$work/line-$1.log" | head -1
}
# run NAME COMMAND...: runs it in $work, output in NAME.log; NAME.time gets
# its wall time and its processor time (user + system, in microseconds'
# resolution) as the kernel counted them.
run() {
  local name=$1
  shift
  (cd "$work" && python3 -c '
import os, sys, time
t = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(fd, 1); os.dup2(fd, 2)
    os.execvp(sys.argv[3], sys.argv[3:])
_, status, ru = os.wait4(pid, 0)
open(sys.argv[2], "w").write("%.3f %.6f %d\n" % (time.monotonic() - t, ru.ru_utime + ru.ru_stime, os.waitstatus_to_exitcode(status)))
' "$work/$name.log" "$work/$name.time" "$@")
}
# report NAME: the program's times against the call as kivoline saw it,
# from the dial to the end of the far end's call.
report() {
  local wall cpu status call
  read -r wall cpu status < "$work/$1.time"
  call=$(between "$work/line-$1.log" 'dialling' 'far end: call ended')
  awk -v n="$1" -v w="$wall" -v u="$cpu" -v c="$call" -v f="$floor" -v s="$status" 'BEGIN {
    printf "%-9s status %d  wall %6.2f s  call %6.2f s (%+.1f %% from the floor)  cpu %.4f s (%.3f %% of the call)\n",
      n, s, w, c, (c - f) * 100 / f, u, u * 100 / c }'
}

fax2tiff -1 -L -A -R 196 -X 1728 -c -o "$work/pages.tif" "$work"/lette00[123].fax 2>/dev/null
engine=$("$build/bench/send_floor" "$work/pages.tif" "$work/floor.tif" 2>/dev/null)
floor=$(awk -v t="${engine%% s*}" 'BEGIN { printf "%.2f", t + 1.5 }')
echo "floor     call ${floor} s (${engine}, plus 1.5 s to the answer)"

start_line kivosend --receive "$work/received-kivosend.tif"
KIVO_COM2="$work/modem" run kivosend ./kivosend -n -2 letter.txt 5551234
echo "kivoline: $(end_line kivosend)"
report kivosend

start_line efax --receive "$work/received-efax.tif"
run efax efax -d "$work/modem" -l "EFAX" -h "" -t 5551234 page1.tif page2.tif page3.tif
echo "kivoline: $(end_line efax)"
report efax
