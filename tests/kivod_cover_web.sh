# The web page's cover page in a real browser (headless Chromium through
# Selenium), with a kivod whose only port has no modem (no call is made):
# the box shows the fields, the preview has the cover as page 1, and the
# job's cover holds the form's fields, the braces in them as typed, and the
# session user's name.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
for tool in /usr/bin/chromium /usr/bin/chromedriver; do
  command -v "$tool" > /dev/null || fail "missing: $tool (run tools/setup-debian)"
done
/usr/bin/python3 -c 'import selenium' 2> /dev/null || fail "missing: python3-selenium (run tools/setup-debian)"
make_config
printf 'Dear reader,\n\nthe figures follow.\n' > "$tmp/letter.txt"
start_kivod -l "$tmp/no-modem" --web 127.0.0.1:0
base=$(sed -n 's|^kivod: web page on \(http://127.0.0.1:[0-9]*\)/$|\1|p' "$tmp/kivod.log")
[ -n "$base" ] || fail "kivod did not say where its web page is"
link="file://$("$kivoq" web -n)" || fail "kivoq web wrote no sign-in page"
/usr/bin/python3 "$source_dir/tests/cover_web_browser.py" "$base" "$link" "$tmp/letter.txt" 5550100 "$tmp/job" \
  > "$tmp/browser.log" 2>&1 || fail "$(tail -5 "$tmp/browser.log")"
job=$(cat "$tmp/job")
cover=$KIVO_STATE/jobs/$job/c00
name=$(getent passwd "$(id -u)" | cut -d: -f5 | cut -d, -f1)
[ -n "$name" ] || name=$(id -un)
for line in "To:         Ann Smith" "Company:    Acme" "Regarding:  Order {to} 42" "From:       $name" \
  "Fax:        5550100" "Pages:      2, this page included" "Line one" "Line two"; do
  grep -qxF "$line" "$cover" || fail "the cover has no line [$line]: $(cat "$cover")"
done
stop_kivod
echo PASS
