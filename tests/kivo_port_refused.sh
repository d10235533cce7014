# A modem port that is missing, or held by another program: kivosend and
# kivorec each say so in one line and end at once, with the status of a
# modem that does not initialise (6 and 255), without a byte to the device.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
shopt -s extglob
make_kivosend_job
make_kivorec_job

# refused NAME STATUS LAST-LINE PORT PROGRAM ARGS...: PROGRAM on PORT ends
# with STATUS within two seconds, its last line LAST-LINE (a pattern), and
# it went no further than the port.
refused() {
  local name=$1 expected=$2 line=$3 port=$4 status=0 start took
  shift 4
  start=$(date +%s%N)
  (cd "$tmp" && KIVO_COM2=$port timeout 60 "$@" < /dev/null > "$tmp/$name.out" 2>&1) || status=$?
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  [ "$status" -eq "$expected" ] || fail "$name: exit status $status"
  [[ $(tail -n 1 "$tmp/$name.out") == $line ]] || fail "$name: last line [$(tail -n 1 "$tmp/$name.out")]"
  ! grep -q 'Modem\|^F\|Initiali' "$tmp/$name.out" || fail "$name: the bring-up went on: $(cat "$tmp/$name.out")"
  [ "$took" -lt 2000 ] || fail "$name: took $took ms"
}

missing="Cannot open the modem device $tmp/none: No such file or directory"
refused send-missing 6 "$missing" "$tmp/none" ./kivosend -n letter.txt 5551234
refused receive-missing 255 "$missing" "$tmp/none" ./kivorec -n

# kivorec holds the port, waiting at its prompt for a key that comes when
# the test closes its input.
start_kivoline "$tmp/modem" -v --pair --link "$tmp/modem" --link-b "$tmp/modem-b"
mkfifo "$tmp/keys"
(cd "$tmp" && KIVO_COM2="$tmp/modem" exec timeout 60 ./kivorec < "$tmp/keys" > "$tmp/holder.out" 2>&1) &
holder=$!
exec 3> "$tmp/keys"
for _ in $(seq 100); do
  grep -q 'Press enter key' "$tmp/holder.out" && break
  sleep 0.1
done
grep -q 'Press enter key' "$tmp/holder.out" || fail "kivorec did not take the port: $(cat "$tmp/holder.out")"
in_use="The modem device $tmp/modem is in use by process +([0-9]) (kivorec)"
refused send-locked 6 "$in_use" "$tmp/modem" ./kivosend -n letter.txt 5551234
refused receive-locked 255 "$in_use" "$tmp/modem" ./kivorec -n
exec 3>&-
wait "$holder" || true
wait_kivoline
[ "$(grep -c 'A <- ATZ' "$tmp/kivoline.log")" -eq 1 ] || fail "a refused program talked to the modem"
echo PASS
