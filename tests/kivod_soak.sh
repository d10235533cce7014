# A short working day on one kivod (bench/soak.py with small figures): one
# kivod stays up while its SIP line of three channels, through kamailio on
# loopback, takes call after call against kivosip-peer, both ways, over
# T.38 (lossless, 1 % and 5 % loss) and G.711, with and without error
# correction, up to three at once. kivod stops the receiver on a channel
# for each send and starts it again right after, so every channel sees
# sends and receives in a row, the receiver restarted while the last call
# is torn down. Every page is checked pel for pel, none may be lost or come
# twice, and each channel must have taken four calls or more, sends and
# receives among them. The run beside busy loops (bench/soak.py --hogs) is
# a benchmark: the calls around it in a test run are load enough here.
set -euo pipefail
build=$1
source_dir=$2
[ -x "$build/kivosip" ] && [ -x "$build/sippeer/kivosip-peer" ] || { echo "SKIP: the SIP line is not built (no libre)"; exit 77; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
timeout -k 10 540 python3 "$source_dir/bench/soak.py" "$build" -n 18 -c 3 -j 3 --lines 0 --max-pages 2 --seed 4 \
  --job-limit 240 > "$out" 2>&1 || status=$?
cat "$out"
[ "$status" -eq 0 ] || { echo "FAIL: the soak ended with status $status"; exit 1; }
# Each channel took call after call; kivod sends on the first idle
# channel, so incoming calls go to the others, and one of them at least
# must have both sent and received (its receiver stopped for each send and
# started again right after).
both=0
for channel in sip0 sip1 sip2; do
  line=$(grep "^  port $channel: " "$out") || { echo "FAIL: $channel took no call"; exit 1; }
  [[ $line =~ :\ ([0-9]+)\ sent,.*\ ([0-9]+)\ received ]] || { echo "FAIL: $line"; exit 1; }
  [ $((BASH_REMATCH[1] + BASH_REMATCH[2])) -ge 4 ] || { echo "FAIL: $channel took fewer than four calls: $line"; exit 1; }
  [ "${BASH_REMATCH[1]}" -ge 1 ] && [ "${BASH_REMATCH[2]}" -ge 1 ] && both=$((both + 1))
done
[ "$both" -ge 1 ] || { echo "FAIL: no channel both sent and received"; exit 1; }
echo PASS
