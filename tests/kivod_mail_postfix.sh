# Faxes and reports by mail through a real mail server: a private postfix
# on loopback delivers kivod's mail into mailbox files. kivoline's far end
# sends a fax to kivod's port with an identifier that carries CR/LF and a
# Bcc line: the mail reaches MailTo's mailbox, its PDF attachment (decoded
# with Python's email module) is the PDF kivod's receiver wrote, and the
# identifier stays in the text: no other recipient, no Bcc header. Then a
# job submitted with kivoq is sent and its owner's report arrives: delivered,
# its attempt, the first page as a 300-pixel PNG. Needs root (postfix's
# master); skipped otherwise.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/mail/common.sh"
# postfix's daemons and its delivery user reach their folders through $tmp.
chmod 0711 "$tmp"
bash "$postfix_script" start "$mail_dir" > /dev/null || fail "the mail server did not start"
mailbox=$mail_dir/mail

# wait_for_mail BOX: up to 60 s for a mail in the mailbox file BOX.
wait_for_mail() {
  for _ in $(seq 600); do
    [ -s "$mailbox/$1" ] && return 0
    sleep 0.1
  done
  fail "no mail in $1: $(tail -5 "$mail_dir/maillog")"
}

make_config "MailTo kivo@localhost" "MailFrom fax@localhost" "MailCommand /usr/sbin/sendmail -C $mail_dir/etc -t -i"
make_page
# Twenty characters, the most an identifier holds.
start_line far --send "$tmp/page.tif" --ident $'1\r\nBcc:bob@localhost'
start_kivod -l "$tmp/far" -w 1
wait_for_mail kivo
grep -q "received/.*: mailed" "$tmp/kivod.log" || fail "kivod did not say the mail went"
pdf=$(ls "$KIVO_STATE"/received/*/fax.pdf)
python3 - "$mailbox/kivo" "$pdf" <<'PY' || fail "the fax mail"
import mailbox, sys
messages = list(mailbox.mbox(sys.argv[1]))
assert len(messages) == 1, f"{len(messages)} mails"
m = messages[0]
assert m["To"] == "kivo@localhost" and m["From"] == "fax@localhost", (m["To"], m["From"])
assert m["Bcc"] is None and m["Cc"] is None, "a header from the fax line"
assert "\r" not in m["Subject"] and "\n" not in m["Subject"], repr(m["Subject"])
text = next(p for p in m.walk() if p.get_content_type() == "text/plain").get_payload(decode=True).decode()
assert "Caller:    1??Bcc:bob@localhost\n" in text, text
assert "Pages:     1\n" in text, text
pdfs = [p for p in m.walk() if p.get_content_type() == "application/pdf"]
assert len(pdfs) == 1, "one PDF"
assert pdfs[0].get_filename().endswith(".pdf")
assert pdfs[0].get_payload(decode=True) == open(sys.argv[2], "rb").read(), "the PDF differs from the received one"
PY
[ ! -e "$mailbox/bob" ] || fail "the fax line added a recipient"
grep -q "to=<bob@localhost>" "$mail_dir/maillog" && fail "postfix was asked to deliver to bob"
stop_kivod
for pid in "${line_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
wait "${line_pids[@]}" 2>/dev/null || true
line_pids=()

# A job of root's: its report goes to root's account, which the test
# server keeps in the mailbox of other local names.
start_line far --receive "$tmp/rx-%d.tif"
start_kivod -l "$tmp/far"
tiny_page "$tmp/one.fax" "a page for the report"
job=$("$kivoq" send -f "$tmp/one.fax" 5551234) || fail "kivoq send"
timeout 150 "$kivoq" wait "$job" > /dev/null || fail "not delivered: $("$kivoq" show "$job")"
wait_for_mail other
python3 - "$mailbox/other" "$job" <<'PY' || fail "the report"
import mailbox, struct, sys
messages = list(mailbox.mbox(sys.argv[1]))
assert len(messages) == 1, f"{len(messages)} mails"
m = messages[0]
# The mail server qualifies the bare account name with its own domain.
assert m["To"] in ("root", "root@localhost"), m["To"]
assert m["Subject"] == "Fax to 5551234: delivered (1 of 1 pages)", m["Subject"]
text = next(p for p in m.walk() if p.get_content_type() == "text/plain").get_payload(decode=True).decode()
for line in (f"Job:        {sys.argv[2]}\n", "Attempts (1):\n", "delivered, page 1 confirmed"):
    assert line in text, (line, text)
png = [p for p in m.walk() if p.get_content_type() == "image/png"][0].get_payload(decode=True)
assert png[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">I", png[16:20])[0] == 300, "a 300-pixel PNG"
PY
stop_kivod
echo PASS
