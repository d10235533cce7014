# A call ended from outside, through kivoline in real time: SIGINT to
# kivosend and SIGTERM to kivorec in the middle of the second page, each on
# a terminal, and the line process killed in the middle of a page between
# the two. Each program says so, ends within seconds through the path of
# the stage reached (a hang-up the line sees when there is still a modem),
# keeps the pages received whole, leaves no lock, and gives the terminal
# back as it found it.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivoline/receive.sh"
command -v script >/dev/null || { echo "missing: script (bsdutils)"; exit 1; }
make_kivosend_job
make_kivorec_job
make_document standard
# A second page long enough to be cut in its middle.
{ cat "$source_dir/tests/fixtures/kivoline/page.txt"; printf '\f'
  for i in $(seq 60); do echo "Line $i of the second page"; done; printf '\fThird page\n'; } > "$tmp/letter.txt"

# NAME COMMAND... on a terminal of its own (script), in the background:
# NAME.pid, NAME.out, NAME.status, and the terminal's modes before and
# after as NAME.before and NAME.after. Standard input of script: the keys.
cat > "$tmp/on_terminal.sh" <<'SH'
name=$1; shift
stty -g > "$name.before"
"$@" < /dev/tty > "$name.out" 2>&1 &
echo $! > "$name.pid"
wait $!
echo $? > "$name.status"
stty -g > "$name.after"
SH
on_terminal() {
  local name=$1 keys=$2 port=$3
  shift 3
  rm -f "$tmp/$name".*
  (cd "$tmp" && printf "$keys" | KIVO_COM2=$port timeout 120 script -qec "sh on_terminal.sh $name $*" /dev/null \
     > /dev/null 2>&1) &
}

# wait_for FILE PATTERN: until FILE holds a line matching PATTERN (60 s).
wait_for() {
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1 never showed '$2'"
}

# ended_within NAME SECONDS: NAME.status appears within SECONDS; prints it.
ended_within() {
  for _ in $(seq $(( $2 * 10 ))); do
    [ -s "$tmp/$1.status" ] && { cat "$tmp/$1.status"; return 0; }
    sleep 0.1
  done
  fail "$1 did not end within $2 s"
}

# The lock file of DEVICE (/dev/pts/N), wherever locks are made.
no_lock_left() {
  local name
  name=LCK..$(echo "$1" | sed 's|^/dev/||; s|/|_|g')
  [ ! -e "/run/lock/$name" ] && [ ! -e "/var/lock/$name" ] || fail "$name left behind"
}

# What every stopped or cut call shows: the message, the lost page, the
# terminal back as it was, no lock on its DEVICE.
check_end() {
  local name=$1 message=$2 pages=$3 device=$4
  [ "$(grep -c "$message" "$tmp/$name.out")" -eq 1 ] || fail "$name: not one '$message': $(cat "$tmp/$name.out")"
  grep -q "^$pages$" "$tmp/$name.out" || fail "$name: no '$pages'"
  no_lock_left "$device"
}

# 1. SIGINT to kivosend in the middle of page 2.
start_kivoline "$tmp/modem" -v --receive "$tmp/received.tif" --link "$tmp/modem"
on_terminal send '' "$tmp/modem" ./kivosend -n letter.txt 5551234
device=$(readlink "$tmp/modem")
wait_for "$tmp/send.out" "^Sending Page 2"
sleep 0.3
kill -INT "$(cat "$tmp/send.pid")"
status=$(ended_within send 5)
[ "$status" -eq 130 ] || fail "kivosend exit status $status after SIGINT"
check_end send "Interrupted by SIGINT: ending the call" "Pages 1 to 1 sent and confirmed; page 2 lost" "$device"
grep -q "^Modem hangs up$" "$tmp/send.out" || fail "kivosend did not hang up"
cmp -s "$tmp/send.before" "$tmp/send.after" || fail "kivosend left the terminal changed"
wait_kivoline
grep -q "A <- .*ATH0$" "$tmp/kivoline.log" || fail "the line saw no ATH0"
[[ $summary == *"pages=1 "* ]] || fail "the far end did not keep page 1: $summary"

# 2. SIGTERM to kivorec (answering after Enter) in the middle of page 2.
start_kivoline "$tmp/modem" -v --send "$tmp/document.tif" --link "$tmp/modem"
device=$(readlink "$tmp/modem")
on_terminal receive '\r' "$tmp/modem" ./kivorec -t
wait_for "$tmp/receive.out" "Page 2 \.\.\."
sleep 0.5
kill -TERM "$(cat "$tmp/receive.pid")"
status=$(ended_within receive 5)
[ "$status" -eq 143 ] || fail "kivorec exit status $status after SIGTERM"
check_end receive "Interrupted by SIGTERM: ending the call" "Pages 1 to 1 received whole; page 2 lost" "$device"
grep -q "^Modem hangs up$" "$tmp/receive.out" || fail "kivorec did not hang up"
cmp -s "$tmp/receive.before" "$tmp/receive.after" || fail "kivorec left the terminal changed"
wait_kivoline
grep -q "A <- .*ATH0$" "$tmp/kivoline.log" || fail "the line saw no ATH0"
check_received_pages 0 "$tmp/sent-1.pbm"

# 3. The line process killed in the middle of page 2 between kivosend and
# kivorec: both devices are gone at once. kivosend ends with the stage it
# reached (1: a page confirmed), kivorec decodes page 1 and ends with 0.
# Without error correction (-E), so that the raw page files are the modem's.
rm -f "$tmp"/temp0*
start_kivoline "$tmp/modem-b" --pair --link "$tmp/modem-a" --link-b "$tmp/modem-b"
device_a=$(readlink "$tmp/modem-a")
device_b=$(readlink "$tmp/modem-b")
on_terminal send '' "$tmp/modem-a" ./kivosend -n -E letter.txt 5551234
sleep 1
on_terminal receive '' "$tmp/modem-b" ./kivorec -n -t
wait_for "$tmp/send.out" "^Sending Page 2"
sleep 0.3
pkill -KILL -P "$kivoline_pid"
status=$(ended_within send 3)
[ "$status" -eq 1 ] || fail "kivosend exit status $status with the device gone"
status=$(ended_within receive 3)
[ "$status" -eq 0 ] || fail "kivorec exit status $status with the device gone"
check_end send "is gone" "Pages 1 to 1 sent and confirmed; page 2 lost" "$device_a"
check_end receive "is gone" "Pages 1 to 1 received whole; page 2 lost" "$device_b"
g3topbm -reversebits "$tmp/lette001.fax" 2>/dev/null > "$tmp/page-1.pbm"
check_received_pages 0 "$tmp/page-1.pbm"
wait "$kivoline_pid" 2>/dev/null || true
kivoline_pid=
echo PASS
