# The address book through kivod, without calls: a user's own entries and
# the shared ones (added by the kivo group only), `kivoq send FILE NAME`
# queueing a job to the entry's number with its name kept beside it, and
# another user's own entry not found; names compared case-folded in
# composed form and refused with invisible characters; a book's limit
# (BookEntriesPersonal) and a list longer than a page. Runs kivoq as other
# users (setpriv), so it needs root; skipped otherwise.
. "$2/tests/fixtures/kivoline/common.sh"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to run kivoq as other users"; exit 77; }
command -v setpriv > /dev/null || { echo "SKIP: no setpriv"; exit 77; }
. "$2/tests/fixtures/kivod/common.sh"
made_group=
cleanup_users() {
  [ -n "$made_group" ] && groupdel kivo 2> /dev/null
  cleanup_kivod
}
trap cleanup_users EXIT
if ! getent group kivo > /dev/null; then
  groupadd --system kivo || { echo "SKIP: the group kivo can not be made"; exit 77; }
  made_group=1
fi
kivo_gid=$(getent group kivo | cut -d: -f3)
chmod 755 "$tmp"
as() { local uid=$1 gid=$2; shift 2; setpriv --reuid "$uid" --regid "$gid" --clear-groups "$@"; }
ann() { as 64011 64011 "$kivoq" "$@"; }
bob() { as 64012 64012 "$kivoq" "$@"; }
clerk() { as 64013 "$kivo_gid" "$kivoq" "$@"; }
# refused WHO MESSAGE ARGS...: status 1 and MESSAGE on standard error.
refused() {
  local who=$1 message=$2 status=0
  shift 2
  "$who" "$@" > "$tmp/out" 2> "$tmp/err" || status=$?
  [ "$status" -eq 1 ] || fail "$who $*: status $status"
  grep -qxF "$message" "$tmp/err" || fail "$who $*: $(cat "$tmp/err")"
}

make_config "BookEntriesPersonal 3"
tiny_page "$tmp/page.fax" "to a name"
chmod 644 "$tmp/page.fax"
# No fax line, so that no call is made: the web page keeps kivod up.
start_kivod --web 127.0.0.1:0

ann book add Dentist "555 0100" --company "Dr. Ng" || fail "ann adds an entry"
bob book add Garage 5550200 || fail "bob adds an entry"
refused ann "kivoq: only the kivo group adds shared entries" book add --shared "Head office" 5550300
clerk book add --shared "Head office" 5550300 || fail "a member of kivo adds a shared entry"
refused ann "kivoq: your address book has dentist already" book add dentist 5550111
refused ann "kivoq: the name 5551234 would be dialled as a number" book add 5551234 5550111
[ "$(ann book list)" = "$(printf 'personal\tDentist\t555 0100\tDr. Ng\nshared\tHead office\t5550300\t')" ] ||
  fail "ann's book: $(ann book list)"
bob book list | grep -q Dentist && fail "bob sees ann's entry"

# One name whatever its case and form; no invisible characters; a full book.
bob book add "$(printf '\u00c4rger')" 5550201 || fail "bob adds \u00c4rger"
refused bob "kivoq: your address book has $(printf '\u00e4rger') already" book add "$(printf '\u00e4rger')" 5550202
refused bob "kivoq: your address book has $(printf '\u00c4RGER') already" book add "$(printf 'A\u0308RGER')" 5550202
refused bob "kivoq: the name holds an invisible character (a direction mark or a zero-width one)" \
  book add "$(printf 'Eve\u202egpj.exe')" 5550203
refused bob "kivoq: the name holds an invisible character (a direction mark or a zero-width one)" \
  book add "$(printf 'Ga\u200brage')" 5550203
bob book add Bakery 5550204 || fail "bob's third entry"
refused bob "kivoq: your address book is full: it holds 3 entries (BookEntriesPersonal in kivo.cfg); remove one first" \
  book add Florist 5550205
# A list of more than a page (100 entries) comes whole, a page at a time.
for n in $(seq 101 205); do echo "$n"; done | while read -r n; do clerk book add --shared "Branch $n" "555$n" || exit 1; done ||
  fail "the clerk adds 105 shared entries"
[ "$(bob book list | grep -c '^shared	Branch ')" -eq 105 ] || fail "bob's list: $(bob book list | wc -l) lines"
bob book list | tail -1 | grep -qx "$(printf 'personal\t\u00c4rger\t5550201\t')" || fail "the list's end: $(bob book list | tail -2)"

job=$(ann send -f "$tmp/page.fax" dentist 2> /dev/null) || fail "ann sends to her entry's name"
ann list | grep -qx "$job 555 0100 queued 0/1 pages, 0 tries, 0 dials, 64011, to Dentist, next try .*" ||
  fail "ann's list: $(ann list)"
grep -qF "job $job queued: 1 page to 555 0100 (Dentist)" "$tmp/kivod.log" || fail "the log: $(cat "$tmp/kivod.log")"
shared=$(bob send -f "$tmp/page.fax" "HEAD OFFICE" 2> /dev/null) || fail "bob sends to a shared name"
bob show "$shared" | head -1 | grep -q "^$shared 5550300 queued .*, to Head office" || fail "bob's show: $(bob show "$shared")"
refused bob "no entry Dentist in the address book, and no number" send -f "$tmp/page.fax" Dentist
refused bob "$(printf 'The fax number may hold only digits, blanks and * # + , W P T ! @ - ( ) .')" \
  send -f "$tmp/page.fax" "$(printf 'Ann\033[2J')"

refused bob "kivoq: no entry Dentist in your address book" book remove Dentist
refused ann "kivoq: only the kivo group removes shared entries" book remove --shared "Head office"
clerk book remove --shared "head office" || fail "a member of kivo removes a shared entry"
ann book remove DENTIST || fail "ann removes her entry"
[ -z "$(ann book list | grep -v '^shared	Branch ')" ] || fail "ann's book after the removals: $(ann book list)"
refused ann "no entry Dentist in the address book, and no number" send -f "$tmp/page.fax" Dentist
ann list | grep -q "^$job 555 0100 .*, to Dentist" || fail "the job keeps its name after the entry went"
stop_kivod
echo PASS
