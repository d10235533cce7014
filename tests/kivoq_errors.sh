# kivoq's command line as people expect it: a wrong word is named in one
# line, followed by the usage of that command alone (the whole usage only
# for a word that is no command), with status 2 and before kivod is asked
# at all; --help ends with a newline. No kivod runs: the state folder is
# empty, so a word taken by mistake would end in "can not be reached".
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export KIVO_STATE=$tmp/state
kivoq=$build/kivoq
printf 'a page\n' > "$tmp/letter.txt"
esc=$(printf '\033')

# WORDS (one line, split at '|') | the first line wanted | the command whose usage follows
while IFS='|' read -r words message command; do
  IFS=$'\t' read -r -a argv <<< "${words//;/$'\t'}"
  status=0
  "$kivoq" "${argv[@]}" > "$tmp/out" 2> "$tmp/err" || status=$?
  [ "$status" -eq 2 ] || fail "kivoq $words: status $status, $(cat "$tmp/err")"
  [ ! -s "$tmp/out" ] || fail "kivoq $words: printed $(cat "$tmp/out")"
  [ "$(head -1 "$tmp/err")" = "kivoq: $message" ] || fail "kivoq $words: first line $(head -1 "$tmp/err")"
  if [ -n "$command" ]; then
    [ "$(sed -n 2p "$tmp/err")" = "Usage: kivoq $command" ] || [ "$(sed -n 2p "$tmp/err" | cut -d' ' -f1-3)" = "Usage: kivoq $command" ] ||
      fail "kivoq $words: not $command's usage: $(sed -n 2p "$tmp/err")"
    [ "$(grep -c 'kivoq ' "$tmp/err")" -le 4 ] || fail "kivoq $words: more than its own usage: $(cat "$tmp/err")"
  else
    grep -q '^Usage: kivoq send' "$tmp/err" && grep -q 'kivoq faxes' "$tmp/err" || fail "kivoq $words: no full usage"
  fi
  ! grep -q "$esc" "$tmp/err" || fail "kivoq $words: a control character printed"
done << EOF
book;add;Harbour;5550100;Harbour Ltd|"Harbour Ltd" is one word too many: a company goes with --company (quote a name of several words)|book
book;add;Harbour|book add needs a NAME and a NUMBER|book
book;add;Harbour;5550100;--company|--company needs the company's name after it|book
book;remove;--x;Harbour|"--x" is not an option of book remove|book
book;drop|"drop" is not list, add or remove|book
send;-x;$tmp/letter.txt;5551234|"-x" is not an option of send|send
send;-c;$tmp/letter.txt|-c (convert only) is kivosend's: kivoq send sends|send
send;-1;-2;$tmp/letter.txt;5551234|-1 and -2 are given together|send
send;$tmp/letter.txt|send needs the NUMBER (or address book NAME) after "$tmp/letter.txt"|send
send|send needs at least one FILE and the NUMBER (or address book NAME) to send to|send
send;-a|-a needs a value after it|send
send;-P;5;-P;6;$tmp/letter.txt;5551234|-P is given twice|send
alter;x7|"x7" is not a job number|alter
alter;7;-z;1|"-z" is not an option of alter|alter
alter;7|alter needs at least one of -a, -P, -t, -k, -d|alter
alter;7;-d|-d needs a value after it|alter
resend;7;5551234;extra|"extra" is one word too many|resend
show|show needs the JOB it is for|show
show;1;2|"2" is one word too many for show|show
cancel;seven|"seven" is not a job number|cancel
list;all|"all" is one word too many for list|list
status;now|"now" is one word too many for status|status
delete-fax;../etc|"../etc" is not a received fax's name (as kivoq faxes shows it)|delete-fax
faxes;-l;0|-l takes a number from 1 to 100, not "0"|faxes
faxes;-o;-3|-o takes a number from 0, not "-3"|faxes
faxes;-x|"-x" is not an option of faxes|faxes
faxes;-s|-s needs a value after it|faxes
faxes;-s;a${esc}b|-s takes printable text of at most 200 bytes|faxes
sendfax|"sendfax" is not a command of kivoq|
|which command? (kivoq --help lists them)|
EOF

# alter takes -d for the number, as -n before it: with a number that dials
# nothing, both reach the number's own check (kivod is not asked).
for option in -d -n; do
  status=0
  "$kivoq" alter 7 "$option" "x" > /dev/null 2> "$tmp/err" || status=$?
  [ "$status" -eq 1 ] && ! grep -q "not an option" "$tmp/err" || fail "alter $option: status $status, $(cat "$tmp/err")"
done
# With the right words kivoq goes on to kivod, which is not there.
status=0
"$kivoq" alter 7 -d 5551234 > /dev/null 2> "$tmp/err" || status=$?
[ "$status" -eq 3 ] && grep -q "can not be reached" "$tmp/err" || fail "alter -d: status $status, $(cat "$tmp/err")"

# --help: every command, and a newline at its end.
"$kivoq" --help > "$tmp/help"
[ "$(tail -c 1 "$tmp/help" | od -An -c | tr -d ' ')" = '\n' ] || fail "--help does not end with a newline"
for command in send list status show cancel wait alter resend delete faxes delete-fax web book; do
  grep -q "kivoq $command" "$tmp/help" || fail "--help lacks $command"
done
echo PASS
