#!/usr/bin/env bash
# kivod's figures on kivoline's lines, with a Release build:
#   1. submission to first dial with a free port (goal: under 1 s)
#   2. 20 one-page jobs over one port and over two (goal: two ports take at
#      most 0.55 of one port's time)
#   3. kivod's processor time while idle for 60 s and during a call (goal:
#      under 0.1 % of one core each), kivod and its children together
#
#   bench/kivod_service.sh [BUILD_DIR]     (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export KIVO_STATE=$work/state KIVO_LOG=$work/kivo.log
cp "$build/kivod" "$build/kivoq" "$work/"
sed -e 's/^WaitTime .*/WaitTime         15/' kivo.cfg > "$work/kivo.cfg"
kivoq=$work/kivoq

stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
line() {  # NAME OPTIONS...
  local name=$1
  shift
  "$build/line/kivoline" -v --keep --link "$work/$name" "$@" > /dev/null 2> >(stamp > "$work/$name.log") &
  pids+=($!)
  for _ in $(seq 50); do [ -L "$work/$name" ] && return 0; sleep 0.1; done
  echo "kivoline did not start"; exit 1
}
kivod() {  # PORTS...
  rm -rf "$KIVO_STATE"
  "$work/kivod" "$@" > "$work/kivod.log" 2>&1 &
  kivod_pid=$!
  pids+=($kivod_pid)
  for _ in $(seq 100); do "$kivoq" list > /dev/null 2>&1 && return 0; sleep 0.1; done
  echo "kivod did not start"; exit 1
}
stop_kivod() { kill -TERM "$kivod_pid"; wait "$kivod_pid" || true; }
page() {  # FILE TEXT: a one-page fax of a few lines
  pbmtext -builtin fixed "$2" | pnmpad -white -width 1728 -halign 0 | pnmpad -white -top 4 -bottom 4 |
    pbmtog3 -reversebits > "$1" 2>/dev/null
}
# Processor time in clock ticks of a process and its children, live and
# reaped.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

echo "== 1. submission to first dial, a free port (5 jobs, one after the other)"
line a --receive "$work/a-%d.tif"
kivod -l "$work/a"
sleep 3  # the port's receiver is up and waiting for calls
for n in 1 2 3 4 5; do
  page "$work/p$n.fax" "job $n"
  start=$EPOCHREALTIME
  job=$("$kivoq" send -f "$work/p$n.fax" "555000$n")
  for _ in $(seq 100); do grep -q "dialling \"555000$n\"" "$work/a.log" && break; sleep 0.02; done
  dial=$(grep "dialling \"555000$n\"" "$work/a.log" | head -1 | cut -d' ' -f1)
  awk -v s="$start" -v d="$dial" 'BEGIN { printf "job %d: %.3f s to the dial\n", '"$n"', d - s }'
  "$kivoq" wait "$job" > /dev/null
  sleep 3
done

echo "== 3a. kivod idle for 60 s (one port, its receiver waiting for calls)"
before=$(cpu_ticks "$kivod_pid")
sleep 60
after=$(cpu_ticks "$kivod_pid")
awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "idle: %.3f %% of one core\n", 100 * t / hz / 60 }'

echo "== 3b. kivod during a call (a three-page letter)"
{ cat tests/fixtures/kivoline/page.txt; printf '\fSecond page\n\fThird page\n'; } > "$work/letter.txt"
before=$(cpu_ticks "$kivod_pid")
start=$EPOCHREALTIME
job=$("$kivoq" send "$work/letter.txt" 5551234)
# From the start of the call (the job sending) to its end.
while [ "$("$kivoq" show "$job" | head -1 | cut -d' ' -f3)" != sending ]; do sleep 0.05; done
call_before=$(cpu_ticks "$kivod_pid")
call_start=$EPOCHREALTIME
"$kivoq" wait "$job" > /dev/null
end=$EPOCHREALTIME
after=$(cpu_ticks "$kivod_pid")
awk -v t=$((after - before)) -v hz="$hz" -v s="$start" -v e="$end" \
  'BEGIN { printf "submission to delivery: %.1f s, %.3f %% of one core (preparation, receiver hand-over, call)\n", e - s, 100 * t / hz / (e - s) }'
awk -v t=$((after - call_before)) -v hz="$hz" -v s="$call_start" -v e="$end" \
  'BEGIN { printf "the call alone: %.1f s, %.3f %% of one core\n", e - s, 100 * t / hz / (e - s) }'
stop_kivod

echo "== 2. 20 one-page jobs over one port and over two"
for n in $(seq 20); do page "$work/j$n.fax" "job $n of 20"; done
run20() {
  local start end n
  start=$EPOCHREALTIME
  for n in $(seq 20); do "$kivoq" send -f "$work/j$n.fax" "5552$n" > "$work/job-$n"; done
  for n in $(seq 20); do "$kivoq" wait "$(cat "$work/job-$n")" > /dev/null; done
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }'
}
kivod -l "$work/a"
sleep 3
one=$(run20)
stop_kivod
line b --receive "$work/b-%d.tif"
kivod -l "$work/a" -l "$work/b"
sleep 3
two=$(run20)
stop_kivod
awk -v o="$one" -v t="$two" 'BEGIN { printf "one port: %.1f s, two ports: %.1f s, ratio %.2f\n", o, t, t / o }'
