# The device link: a stale link is replaced, anything else is left alone, and
# no link outlives kivoline when it is stopped by a signal.
. "$2/tests/fixtures/kivoline/common.sh"

ln -s "$tmp/gone/pts" "$tmp/modem"
# A file beside the link, named as a temporary link might be, is not ours.
echo keep > "$tmp/modem.kivoline-new"
# B is linked after A: once it is there, A has been replaced.
start_kivoline "$tmp/modem-b" --pair --link "$tmp/modem" --link-b "$tmp/modem-b"
case $(readlink "$tmp/modem") in
  /dev/pts/*) ;;
  *) fail "the stale link was not replaced" ;;
esac
grep -q "^modem A: /dev/pts/[0-9]* linked as $tmp/modem\$" "$tmp/kivoline.out" ||
  fail "the device is not printed"
[ "$(cat "$tmp/modem.kivoline-new")" = keep ] || fail "a file beside the link was replaced"
[ "$(ls "$tmp" | grep -c '^modem\.kivoline-')" -eq 1 ] || fail "a temporary link was left: $(ls "$tmp")"
kill -TERM "$kivoline_pid"
wait_kivoline
[ "$kivoline_status" -eq 1 ] || fail "exit status after SIGTERM: $kivoline_status"
[[ $summary == *"result=no-call"* ]] || fail "unexpected summary: $summary"
[ ! -e "$tmp/modem" ] && [ ! -L "$tmp/modem" ] && [ ! -L "$tmp/modem-b" ] || fail "a link was left behind"

# With nobody on the port, the calling far end does not ring.
make_page
start_kivoline "$tmp/idle" --send "$tmp/page.tif" --link "$tmp/idle"
sleep 1.5
kill -TERM "$kivoline_pid"
wait_kivoline
! grep -q 'opened the port\|ring' "$tmp/kivoline.log" || fail "a program was seen on a port nobody opened"

echo keep > "$tmp/file"
status=0
"$kivoline" --receive "$tmp/x.tif" --link "$tmp/file" > /dev/null 2> "$tmp/refused.log" || status=$?
[ "$status" -eq 2 ] || fail "linking over a file: exit status $status"
grep -q "not a symbolic link" "$tmp/refused.log" || fail "no message for the refused link"
[ "$(cat "$tmp/file")" = keep ] || fail "the file was changed"

# What cannot work is refused before the line starts, with a message.
printf 'not an image' > "$tmp/text.tif"
while read -r args; do
  status=0
  # shellcheck disable=SC2086  # the arguments are split on purpose
  "$kivoline" $args > /dev/null 2> "$tmp/refused.log" || status=$?
  [ "$status" -eq 2 ] || fail "$args: exit status $status"
  [ "$(wc -l < "$tmp/refused.log")" -ge 1 ] || fail "$args: no message"
done <<CASES
--send $tmp/text.tif
--receive $tmp/no/such/dir/x.tif
--pair --outcome hangup-after-b
--receive $tmp/x.tif --noise 5
--receive $tmp/x.tif --bad 1
--receive $tmp/x.tif --pair
CASES
echo PASS
