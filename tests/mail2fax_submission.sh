# kivo-mail2fax hands a mail to kivod as kivoq does, seen from a stand-in
# for kivod's socket: the request (number, the documents' names, the
# sender to report to), each document's bytes as the mail carried them, the
# text first as cover page with -c. kivod's answers become the statuses
# the mail server acts on: queued 0, refused 65, stopping 75, and no kivod
# at all 75. Run by root it is run as MailUser nobody. Each request has a
# submission id from the mail and its recipient: the same mail to the same
# recipient handed over again (after a lost answer) is the same id.
set -euo pipefail
build=$1
source_dir=$2
tmp=$(mktemp -d)
fake_pid=
cleanup() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2> /dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
chmod 0755 "$tmp"
mkdir -m 0755 "$tmp/state" "$tmp/out"
cp "$build/kivo-mail2fax" "$tmp/"
printf 'MailAllow Alice@Example.org\n' > "$tmp/kivo.cfg"
[ "$(id -u)" -ne 0 ] || printf 'MailUser nobody\n' >> "$tmp/kivo.cfg"
export KIVO_STATE=$tmp/state

# A mail with a text, a PDF attachment and a PNG sent as octet-stream.
printf '%%PDF-1.4 one\n' > "$tmp/a.pdf"
printf '\x89PNG\r\n\x1a\nsecond' > "$tmp/b.png"
/usr/bin/python3 - "$tmp" << 'PY'
import sys
from email.message import EmailMessage
d = sys.argv[1]
m = EmailMessage()
m["From"] = "Alice <alice@example.org>"
m["Subject"] = "555 0100"
m.set_content("Dear far end,\nthe pages follow.\n")
m.add_attachment(open(d + "/a.pdf", "rb").read(), maintype="application", subtype="pdf", filename="a.pdf")
m.add_attachment(open(d + "/b.png", "rb").read(), maintype="application", subtype="octet-stream",
                 filename="b\x1b[2J\u00e9.png")
open(d + "/mail.eml", "wb").write(bytes(m))
PY

mail2fax() {
  status=0
  "$tmp/kivo-mail2fax" "$@" < "$tmp/mail.eml" > "$tmp/stdout" 2> "$tmp/stderr" || status=$?
}

mail2fax -f alice@example.org fax@fax.localhost
[ "$status" -eq 75 ] || fail "no kivod: status $status"
grep -q "^kivo-mail2fax: kivod can not be reached at $tmp/state/kivod.sock" "$tmp/stderr" || fail "$(cat "$tmp/stderr")"

/usr/bin/python3 "$source_dir/tests/mail/fake_kivod.py" "$tmp/state/kivod.sock" "$tmp/out" \
  '{"ok": true, "job": 7, "pages": 3}' \
  '{"ok": false, "error": "a.pdf can not be faxed: it is broken"}' \
  '{"ok": false, "error": "kivod is stopping", "again": true}' &
fake_pid=$!
for _ in $(seq 50); do [ -e "$tmp/out/ready" ] && break; sleep 0.1; done

mail2fax -c -f 'ALICE@example.org' fax@fax.localhost
[ "$status" -eq 0 ] || fail "queued: status $status $(cat "$tmp/stderr")"
[ "$(cat "$tmp/stdout")" = "job 7: 3 pages to 5550100" ] || fail "stdout: $(cat "$tmp/stdout")"
/usr/bin/python3 - "$tmp/out/1.json" << 'PY' || fail "request: $(cat "$tmp/out/1.json")"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["op"] == "send" and r["number"] == "5550100", r
assert r["files"] == ["the mail's text", "a.pdf", "b?[2J??.png"], r["files"]
assert r["report_to"] == "alice@example.org", r
assert r["notify"] == "" and r["options"]["resolution"] == "fine", r
PY
grep -q "^Dear far end," "$tmp/out/1.doc-1" || fail "the cover text: $(cat "$tmp/out/1.doc-1")"
cmp -s "$tmp/out/1.doc-2" "$tmp/a.pdf" || fail "the PDF changed on the way"
cmp -s "$tmp/out/1.doc-3" "$tmp/b.png" || fail "the PNG changed on the way"

mail2fax -f alice@example.org 555-0199@fax.localhost
[ "$status" -eq 65 ] || fail "refused by kivod: status $status"
[ "$(cat "$tmp/stderr")" = "kivo-mail2fax: a.pdf can not be faxed: it is broken" ] || fail "$(cat "$tmp/stderr")"
grep -q '"number":"5550199"' "$tmp/out/2.json" || fail "the address's number: $(cat "$tmp/out/2.json")"
[ ! -e "$tmp/out/2.doc-3" ] || fail "the text sent without -c"

mail2fax -f alice@example.org fax@fax.localhost
[ "$status" -eq 75 ] || fail "kivod stopping: status $status"
wait "$fake_pid"
fake_pid=
/usr/bin/python3 - "$tmp/out" << 'PY' || fail "submission ids: $(cat "$tmp"/out/*.json)"
import json, re, sys
ids = [json.load(open("%s/%d.json" % (sys.argv[1], n))).get("submission", "") for n in (1, 2, 3)]
assert all(re.fullmatch("[0-9a-f]{32}", i) for i in ids), ids
assert ids[0] == ids[2] and ids[0] != ids[1], ids
PY
echo PASS
