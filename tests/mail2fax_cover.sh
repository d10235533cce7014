# With MailCover yes, kivo-mail2fax asks kivod for a cover page filled from
# the mail, seen from a stand-in for kivod's socket: the From header's name
# is the sender, the Subject the regarding line, a short text the comments
# (and no page of its own); a long text follows the cover as its own pages.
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
printf 'MailAllow alice@example.org\nMailCover yes\n' > "$tmp/kivo.cfg"
[ "$(id -u)" -ne 0 ] || printf 'MailUser nobody\n' >> "$tmp/kivo.cfg"
export KIVO_STATE=$tmp/state

printf '%%PDF-1.4 one\n' > "$tmp/a.pdf"
/usr/bin/python3 - "$tmp" << 'PY'
import sys
from email.message import EmailMessage
d = sys.argv[1]
for name, text in (("short", "Please sign page 2.\n{to}\x1b[2J\n"), ("long", "a line\n" * 40)):
    m = EmailMessage()
    m["From"] = "Ann Smith <alice@example.org>"
    m["Subject"] = "Order 42"
    m.set_content(text)
    m.add_attachment(open(d + "/a.pdf", "rb").read(), maintype="application", subtype="pdf", filename="a.pdf")
    open(d + "/" + name + ".eml", "wb").write(bytes(m))
PY

/usr/bin/python3 "$source_dir/tests/mail/fake_kivod.py" "$tmp/state/kivod.sock" "$tmp/out" \
  '{"ok": true, "job": 7, "pages": 2}' '{"ok": true, "job": 8, "pages": 3}' &
fake_pid=$!
for _ in $(seq 50); do [ -e "$tmp/out/ready" ] && break; sleep 0.1; done

for mail in short long; do
  status=0
  "$tmp/kivo-mail2fax" -f alice@example.org 5550100@fax.localhost < "$tmp/$mail.eml" > "$tmp/stdout" \
    2> "$tmp/stderr" || status=$?
  [ "$status" -eq 0 ] || fail "$mail: status $status $(cat "$tmp/stderr")"
done
/usr/bin/python3 - "$tmp/out" << 'PY' || fail "requests: $(cat "$tmp"/out/*.json)"
import json, sys
d = sys.argv[1]
short, long = (json.load(open(d + "/%d.json" % n)) for n in (1, 2))
c = short["cover"]
assert c["from"] == "Ann Smith" and c["regarding"] == "Order 42", c
assert c["comments"] == "Please sign page 2.\n{to} [2J", c
assert short["files"] == ["a.pdf"], short["files"]
c = long["cover"]
assert c["comments"] == "The mail's text follows on the next pages.", c
assert long["files"] == ["the mail's text", "a.pdf"], long["files"]
PY
wait "$fake_pid"
fake_pid=
echo PASS
