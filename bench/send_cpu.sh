#!/usr/bin/env bash
# What a send call costs the processor: the three dense fine pages of
# bench/send_compare.sh faxed through kivoline (MR, 14400 bit/s) by
# kivosend, by a second kivosend to compare with (an older build), and by
# efax, one call each in the same run. For each: the processor time (user +
# system, as the kernel counted it) and its share of the call, then, from a
# second call under strace -f -c, the system calls that make it up: waits
# that sleep (ppoll, pselect, nanosleep), poll calls (kivosend's are the
# zero-timeout ones before reads and of the keyboard), writes and those the
# full device refused, reads, ioctls, and the shared libraries loaded at
# start.
# Usage: bench/send_cpu.sh BUILD_DIR [OTHER_KIVOSEND]
# (BUILD_DIR a Release build: cmake -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(cd "${1:?usage: send_cpu.sh BUILD_DIR [OTHER_KIVOSEND]}" && pwd)
other=${2:+$(realpath "$2")}
for tool in efax efix g3topbm python3 strace; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
for program in kivosend line/kivoline; do
  [ -x "$build/$program" ] || { echo "no $build/$program"; exit 1; }
done
work=$(mktemp -d)
line_pid=
trap '[ -n "$line_pid" ] && kill "$line_pid" 2>/dev/null; [ -n "${KIVO_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

source_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$source_dir/bench/lib.sh"
cp "$build/kivosend" "$source_dir/kivo.cfg" "$work/"
[ -z "$other" ] || cp "$other" "$work/kivosend-other"
# The letter of bench/send_compare.sh: 3 pages of 54 lines that differ.
dense_letter 3 > "$work/letter.txt"
(cd "$work" && ./kivosend -c -2 letter.txt > /dev/null)
for i in 1 2 3; do
  g3topbm -reversebits "$work/lette00$i.fax" > "$work/page$i.pbm" 2>/dev/null
  efix -i pbm -o tiffg3 "$work/page$i.pbm" > "$work/page$i.tif" 2>/dev/null
done

source "$(dirname "$0")/call_timing.sh"

# call NAME [WRAPPER...]: one call through a fresh kivoline by program NAME
# (kivosend, kivosend-other or efax), run under WRAPPER if given; its times
# go to RUN.time, RUN being NAME or $run_name.
call() {
  local name=$1 run_as=${run_name:-$1}
  shift
  start_line "$run_as" --receive "$work/received-$run_as.tif"
  case $name in
    kivosend*) KIVO_COM2="$work/modem" run "$run_as" "$@" "./$name" -n -2 letter.txt 5551234 ;;
    efax) run "$run_as" "$@" efax -d "$work/modem" -l EFAX -h "" -t 5551234 page1.tif page2.tif page3.tif ;;
  esac
  printf '%-16s kivoline: %s\n' "$run_as" "$(end_line "$run_as")"
}
# share NAME: processor time against the call, from the dial to its end.
share() {
  local wall cpu status c
  read -r wall cpu status < "$work/$1.time"
  c=$(between "$work/line-$1.log" 'dialling' 'far end: call ended')
  awk -v n="$1" -v c="$c" -v u="$cpu" -v s="$status" 'BEGIN {
    printf "%-16s status %d  call %6.2f s  cpu %.4f s  %.3f %% of the call\n", n, s, c, u, u * 100 / c }'
}
# counts NAME: the system calls of its strace -f -c run.
counts() {
  local program=$work/$1
  [ "$1" = efax ] && program=$(command -v efax)
  awk -v n="$1" -v libs="$(ldd "$program" | grep -c 'so')" '
    { calls = $4; errors = NF == 6 ? $5 : 0 }
    $NF ~ /^(ppoll|select|pselect6|nanosleep|clock_nanosleep|epoll_wait)$/ { waits += calls }
    $NF == "poll" { polls = calls }
    $NF == "write" { writes = calls; refused = errors }
    $NF == "read" { reads = calls }
    $NF == "ioctl" { ioctls = calls }
    END { printf "%-16s %5d waits  %5d polls  %5d writes (%d refused)  %5d reads  %5d ioctls  %d libraries\n",
            n, waits, polls, writes, refused, reads, ioctls, libs }' "$work/$1.strace"
}

names=(kivosend)
[ -z "$other" ] || names+=(kivosend-other)
names+=(efax)

echo "one call each:"
for n in "${names[@]}"; do call "$n"; done
for n in "${names[@]}"; do share "$n"; done
echo "system calls of a second call each (strace -f -c):"
for n in "${names[@]}"; do run_name=$n-strace call "$n" strace -f -c -o "$work/$n.strace"; done
for n in "${names[@]}"; do counts "$n"; done
