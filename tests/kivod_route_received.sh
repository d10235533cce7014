# Received faxes routed by kivo.cfg's Route lines. A rule kivod cannot read
# stops it at start with its line. Then one call: kivoline's far end sends
# a page to kivod's port, and the rule that matches its port and
# identifier (not the one before it, nor MailTo) files the PDF into a
# folder under kivod's own name, mails it through a MailCommand that keeps
# the mail, runs a command with the PDF and the fax's facts, and posts it
# to a webhook on loopback whose first answer is 500: the try after is
# signed with the secret kivoq webhook-secret made and taken; the fax
# stays in received/.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"

make_config "Route caller=5551234 -> folder:$tmp/share" "Route line=far remote=ACME* -> print:a;b"
if "$tmp/kivod" -l "$tmp/none" > "$tmp/bad.out" 2>&1; then fail "kivod started with a bad rule"; fi
grep -q "kivo.cfg: line [0-9]*: Route: print:a;b is not a printer's name" "$tmp/bad.out" ||
  fail "the bad rule: $(cat "$tmp/bad.out")"

mkdir "$tmp/share" "$tmp/mail"
printf '#!/bin/sh\ncat > "%s/mail/$$"\n' "$tmp" > "$tmp/sendmail"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s/command.args"\n' "$tmp" > "$tmp/file-fax"
chmod 0755 "$tmp/sendmail" "$tmp/file-fax"
python3 "$2/tests/fixtures/kivod/webhook_receiver.py" "$tmp/hook.port" "$tmp/hook.secret" "$tmp/hook.log" 500 200 &
hook_pid=$!
trap 'kill "$hook_pid" 2>/dev/null; cleanup_kivod' EXIT
for _ in $(seq 100); do [ -s "$tmp/hook.port" ] && break; sleep 0.1; done
hook=http://127.0.0.1:$(cat "$tmp/hook.port")/fax
make_config "MailTo other@example.org" "MailCommand $tmp/sendmail -t -i" \
  "Route caller=5551234 -> folder:$tmp/wrong" \
  "Route line=far remote=acme* -> folder:$tmp/share, mail:desk@example.org, command:$tmp/file-fax, webhook:$hook"
make_page
start_line far --send "$tmp/page.tif" --ident "ACME 555"
start_kivod -l "$tmp/far" -w 1
"$kivoq" webhook-secret "$hook" > "$tmp/hook.secret" || fail "kivoq webhook-secret: $(cat "$tmp/hook.secret")"
[ "$(wc -c < "$tmp/hook.secret")" -eq 65 ] || fail "the secret: $(cat "$tmp/hook.secret")"
for _ in $(seq 1200); do
  [ -s "$tmp/command.args" ] && [ -n "$(ls "$tmp/share")" ] && [ -n "$(ls "$tmp/mail")" ] &&
    grep -q "^200 " "$tmp/hook.log" 2>/dev/null && break
  sleep 0.1
done
stop_kivod
folder=$(ls -d "$KIVO_STATE"/received/*/)
name=$(basename "$folder")
[ -f "$folder/fax.pdf" ] || fail "the fax left received/"
filed=$tmp/share/fax-$name.pdf
cmp -s "$folder/fax.pdf" "$filed" || fail "the folder holds $(ls "$tmp/share")"
[ "$(stat -c %a "$filed")" = 640 ] || fail "mode $(stat -c %a "$filed")"
[ ! -e "$tmp/wrong" ] || fail "the first rule took the fax"
[ "$(ls "$tmp/mail" | wc -l)" -eq 1 ] || fail "$(ls "$tmp/mail" | wc -l) mails"
mail=$(ls "$tmp"/mail/*)
grep -q "^To: desk@example.org" "$mail" || fail "the mail: $(head -20 "$mail")"
grep -q "application/pdf" "$mail" || fail "no PDF in the mail"
printf '%s\n' -- "$folder"fax.pdf "$name" 1 received "$tmp/far" "" "" "ACME 555" | cmp -s - "$tmp/command.args" ||
  fail "the command's arguments: $(cat "$tmp/command.args")"
for what in "folder:$tmp/share: copied as fax-$name.pdf" "to desk@example.org: mailed" "command:$tmp/file-fax: done"; do
  grep -qF "received/$name: $what" "$tmp/kivod.log" || grep -qF "received/$name $what" "$tmp/kivod.log" ||
    fail "no log line for $what"
done
# The webhook: a 500 first, then the same body again, signed, taken.
[ "$(cut -d' ' -f1-2 "$tmp/hook.log" | tr '\n' ' ')" = "500 signed 200 signed " ] ||
  fail "the webhook's posts: $(cat "$tmp/hook.log" 2>/dev/null)"
[ "$(sed -n 1p "$tmp/hook.log" | cut -d' ' -f3-)" = "$(sed -n 2p "$tmp/hook.log" | cut -d' ' -f3-)" ] ||
  fail "the try after posts another body"
grep -q "\"event\":\"fax.received\"" "$tmp/hook.log" && grep -q "\"id\":\"$name\"" "$tmp/hook.log" ||
  fail "the body: $(head -1 "$tmp/hook.log")"
grep -q "webhook [0-9]* (received/$name) to $hook: try 1: HTTP 5xx; tried again at " "$tmp/kivod.log" &&
  grep -q "webhook [0-9]* (received/$name) to $hook: try 2: delivered" "$tmp/kivod.log" ||
  fail "the webhook's tries in the log: $(grep webhook "$tmp/kivod.log")"
echo PASS
