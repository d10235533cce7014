# Faxes by mail through a real mail server: a private postfix on loopback
# pipes mail for fax.localhost to kivo-mail2fax as user nobody. A mail
# with a two-page PDF and a text from an allowed sender becomes a job of
# nobody's, and kivoline's far end receives its pages pel for pel. A
# stranger, a mail without attachments and a broken PDF are bounced with
# the reason, and no job is made. With kivod down the mail is deferred, and
# after kivod starts and the queue is flushed it is faxed. Needs root
# (postfix's master, the pipe run as nobody); skipped otherwise.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/mail/common.sh"

# kivo-mail2fax beside kivod's kivo.cfg; nobody reaches both through $tmp,
# and kivod's socket (kivod running as root opens its state folder).
cp "$build/kivo-mail2fax" "$tmp/"
chmod 0711 "$tmp"
# kivod's own mail (the job reports) goes to the same test server.
make_config "MailAllow alice@localhost, @trusted.localhost" "MailCommand /usr/sbin/sendmail -C $mail_dir/etc -t -i"
/usr/bin/python3 "$source_dir/tests/fixtures/documents/make_documents.py" "$tmp" || fail "the PDF could not be made"
printf '%%PDF-1.4 not really\n' > "$tmp/broken.pdf"
# Run by root it refuses to go on without MailUser, and with it becomes
# that user before it reads the mail or connects: a state folder that is
# root's alone is then out of its reach.
mkdir "$tmp/as-root" "$tmp/private"
chmod 0700 "$tmp/private"
cp "$build/kivo-mail2fax" "$tmp/as-root/"
printf 'MailAllow alice@localhost\n' > "$tmp/as-root/kivo.cfg"
printf 'Subject: x\nMIME-Version: 1.0\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n%s\n' \
  "$(base64 -w 76 "$tmp/letter.pdf")" > "$tmp/pdf.eml"
as_root() {
  status=0
  KIVO_STATE=$tmp/private "$tmp/as-root/kivo-mail2fax" -f alice@localhost 5550105@fax.localhost \
    < "$tmp/pdf.eml" > /dev/null 2> "$tmp/err" || status=$?
}
as_root
[ "$status" -eq 78 ] && grep -q "names no MailUser" "$tmp/err" || fail "as root without MailUser: $status $(cat "$tmp/err")"
printf 'MailUser nobody\n' >> "$tmp/as-root/kivo.cfg"
as_root
[ "$status" -eq 75 ] && grep -q "kivod can not be reached at $tmp/private/kivod.sock: Permission denied" "$tmp/err" ||
  fail "as root with MailUser nobody: $status $(cat "$tmp/err")"

# A sanitizer finding in the piped program ends up in a file of its own.
sanitizers="ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$tmp/mail2fax-asan"
sanitizers="$sanitizers UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$tmp/mail2fax-ubsan"
# The mail server's pipe runs the built kivo-mail2fax with the options the
# README gives it (-c: the mail's text as a cover page).
port=$(bash "$postfix_script" start "$mail_dir" /usr/bin/env KIVO_STATE="$KIVO_STATE" $sanitizers "$tmp/kivo-mail2fax") ||
  fail "the mail server did not start"
grep -q "argv=/usr/bin/env .*/kivo-mail2fax -c -f \${sender} \${recipient}$" "$mail_dir/etc/master.cf" ||
  fail "the pipe is not the README's: $(grep -A1 ^kivofax "$mail_dir/etc/master.cf")"

# The gateway's user, made by the README's own command in a scratch copy
# of this machine's user files (the pipe above runs as nobody).
users=$tmp/users
mkdir -p "$users/etc"
for f in passwd group shadow gshadow; do grep -v '^kivomail:' "/etc/$f" > "$users/etc/$f" || true; done
make_user=$(grep -m1 -E '^ +sudo useradd .* kivomail$' "$source_dir/README.md" | sed -e 's/^ *sudo useradd //') ||
  fail "README.md makes no user kivomail"
# shellcheck disable=SC2086
useradd --prefix "$users" $make_user || fail "the README's useradd: $make_user"
grep -q '^kivomail:x:[0-9]*:[0-9]*:[^:]*:[^:]*:/usr/sbin/nologin$' "$users/etc/passwd" ||
  fail "no user kivomail by the README's command: $(grep kivomail "$users/etc/passwd")"

send() { /usr/bin/python3 "$source_dir/tests/mail/send_mail.py" "$port" "$@" || fail "mail not taken: $*"; }
# wait_for TEXT FILE: up to 30 s for TEXT to appear in FILE.
wait_for() {
  for _ in $(seq 300); do
    grep -qF -- "$1" "$2" 2> /dev/null && return 0
    sleep 0.1
  done
  fail "no \"$1\" in $2: $(tail -5 "$2" 2> /dev/null)"
}
# bounced USER TEXT: up to 30 s for a bounce to USER whose Diagnostic-Code
# (folded over lines by the mail server) holds TEXT.
bounced() {
  local box=$mail_dir/mail/$1
  for _ in $(seq 300); do
    [ -f "$box" ] && sed -e ':a;N;$!ba;s/\n[ \t]\+/ /g' "$box" | grep -q "^Diagnostic-Code: x-unix; kivo-mail2fax: $2" && return 0
    sleep 0.1
  done
  fail "no bounce to $1 for \"$2\": $(grep -A1 Diagnostic "$box" 2> /dev/null)"
}
job_for() { "$kivoq" list | awk -v n="$1" '$2 == n { print $1 }'; }
delivered_to() { grep -c "to=<$1>.*status=sent" "$mail_dir/maillog" || true; }

start_line modem --receive "$tmp/rx-%d.tif" --outcome answer
start_kivod -l "$tmp/modem"

# Refused: a stranger, no attachment, a PDF that is none. Each bounce
# reaches the sender's mailbox with the reason.
send carol@localhost 5550101@fax.localhost -a "$tmp/letter.pdf"
send alice@localhost 5550102@fax.localhost -s "no attachment"
send alice@localhost 5550103@fax.localhost -a "$tmp/broken.pdf"
bounced carol "the sender carol@localhost may not send faxes by mail"
bounced alice "the mail has no attachment to fax"
bounced alice "broken.pdf can not be faxed: "
[ -z "$("$kivoq" list)" ] || fail "a refused mail made a job: $("$kivoq" list)"

# A text and a two-page PDF: three pages (the text as cover page) to the
# number in the address, as nobody's job.
send alice@localhost 555-0100@fax.localhost -b "Dear far end, two pages follow." -a "$tmp/letter.pdf"
wait_for "to=<555-0100@fax.localhost>, relay=kivofax" "$mail_dir/maillog"
[ "$(delivered_to 555-0100@fax.localhost)" -eq 1 ] || fail "not taken: $(grep 555-0100 "$mail_dir/maillog")"
job=$(job_for 5550100)
[ -n "$job" ] || fail "no job for 5550100: $("$kivoq" list)"
timeout 150 "$kivoq" wait "$job" > "$tmp/wait.out" || fail "not delivered: $(cat "$tmp/wait.out")"
grep -q "^$job 5550100 done 3/3 pages, 1 tries, 1 dials, nobody" "$tmp/wait.out" || fail "job: $(cat "$tmp/wait.out")"
same_pages "$tmp/rx-1.tif" "$KIVO_STATE/jobs/$job"/p00{1,2,3}.fax
# The job's report goes back to the sender.
wait_for "Subject: Fax to 5550100: delivered (3 of 3 pages)" "$mail_dir/mail/alice"

# kivod down: the mail waits in the queue (a temporary failure, no
# bounce), and is faxed once kivod is back and the queue flushed.
stop_kivod
send dave@trusted.localhost 5550104@fax.localhost -b "" -a "$tmp/letter.pdf"
wait_for "to=<5550104@fax.localhost>, relay=kivofax" "$mail_dir/maillog"
grep -q "to=<5550104@fax.localhost>.*status=deferred (temporary failure. Command output: kivo-mail2fax: kivod can not be reached" \
  "$mail_dir/maillog" || fail "not deferred: $(grep 5550104 "$mail_dir/maillog")"
bash "$postfix_script" queue "$mail_dir" | grep -q "5550104@fax.localhost" || fail "not in the queue"
start_kivod -l "$tmp/modem"
bash "$postfix_script" flush "$mail_dir"
for _ in $(seq 300); do
  [ "$(delivered_to 5550104@fax.localhost)" -eq 1 ] && break
  sleep 0.1
done
job=$(job_for 5550104)
[ -n "$job" ] || fail "no job after the flush: $(grep 5550104 "$mail_dir/maillog")"
timeout 150 "$kivoq" wait "$job" > "$tmp/wait.out" || fail "not delivered: $(cat "$tmp/wait.out")"
grep -q "^$job 5550104 done 2/2 pages" "$tmp/wait.out" || fail "job: $(cat "$tmp/wait.out")"
same_pages "$tmp/rx-2.tif" "$KIVO_STATE/jobs/$job"/p00{1,2}.fax
[ ! -e "$mail_dir/mail/dave" ] || fail "a bounce for a deferred mail: $(cat "$mail_dir/mail/dave")"
stop_kivod

! ls "$tmp"/mail2fax-*san* > /dev/null 2>&1 || fail "sanitizer: $(cat "$tmp"/mail2fax-*san*)"
echo PASS
