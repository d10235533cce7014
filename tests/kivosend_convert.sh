# kivosend -c: a text becomes page files that independent decoders (libtiff's
# fax2tiff, netpbm's g3topbm) read without a complaint, with the title band
# and the rule where the layout puts them; every failure ends with 255.
set -u
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir "$dir/bin" "$dir/work"
cp "$build/kivosend" "$dir/bin/"
# Margins 58 x 28 hundredths: 116 dots left; top 56 lines fine, 14 standard.
cat >"$dir/bin/kivo.cfg" <<'CFG'
PhoneNumber      555 0100
Font             16
LineSpace        12
AsciiSpace       2
Size             748        1002
Margin           58        28
TopLine          7
CFG
ks() { (cd "$dir/work" && "$dir/bin/kivosend" "$@" </dev/null); }

# Dots of scan line $2 of PBM $1 as a string of 0 and 1.
scan_line() { pamcut -top "$2" -height 1 "$1" | pamtopnm -plain | tail -n +3 | tr -d ' \n'; }
# First and last black dot of a line of 0/1: "first-last", or "none".
black_span() {
  local line=$1 first last
  first=$(expr index "$line" 1)
  [ "$first" -eq 0 ] && { echo none; return; }
  last=$(echo "$line" | rev); last=$(( ${#line} - $(expr index "$last" 1) ))
  echo "$((first - 1))-$last"
}

{ echo "first page"; printf '\f'; echo "second page"; printf '\fthird page, no line feed'; } >"$dir/work/letter.txt"

check_pages() {  # font option, lines of the head before the rule
  local opt=$1 rule=$2
  rm -f "$dir/work"/*.fax
  out=$(ks -c "$opt" letter.txt); rc=$?
  [ $rc -eq 0 ] || fail "-c $opt: status $rc: $out"
  for want in "Processing file for faxing" "Total pages 3" \
              "Creating page 1 ... Written to file: lette001.fax" \
              "Creating page 3 ... Written to file: lette003.fax"; do
    case $out in *"$want"*) ;; *) fail "-c $opt: no [$want] in [$out]" ;; esac
  done
  [ "$(ls "$dir/work"/*.fax | wc -l)" -eq 3 ] || fail "-c $opt: not three page files"
  for n in 1 2 3; do
    f=$dir/work/lette00$n.fax
    g3topbm -reversebits -stop_error "$f" >"$dir/g3.pbm" 2>"$dir/err" || fail "g3topbm on page $n ($opt): $(cat "$dir/err")"
    grep -v '^g3topbm: writing' "$dir/err" | grep -q . && fail "g3topbm complains on page $n ($opt): $(cat "$dir/err")"
    fax2tiff -1 -L -A -o "$dir/p.tif" "$f" 2>"$dir/err" || fail "fax2tiff on page $n ($opt)"
    [ -s "$dir/err" ] && fail "fax2tiff complains on page $n ($opt): $(cat "$dir/err")"
    tifftopnm "$dir/p.tif" 2>/dev/null >"$dir/tiff.pbm" || fail "tifftopnm on page $n ($opt)"
    set -- $(pamfile "$dir/g3.pbm" | grep -o '[0-9]* by [0-9]*')
    [ "$1" -eq 1728 ] || fail "page $n ($opt) is $1 dots wide"
    # The same image from both decoders (fax2tiff adds six white rows for
    # the return-to-control EOLs).
    pamcut -top 0 -height "$3" "$dir/tiff.pbm" | cmp -s - "$dir/g3.pbm" || fail "decoders disagree on page $n ($opt)"
    # The rule: from the left margin, the text width rounded down to 16 dots.
    [ "$(black_span "$(scan_line "$dir/g3.pbm" "$rule")")" = "116-1603" ] || fail "no rule at line $rule on page $n ($opt)"
    [ "$(black_span "$(scan_line "$dir/g3.pbm" $((rule - 1)))")" = none ] || fail "line above the rule not white ($opt)"
  done
}
check_pages -2 $((56 + 32 + 4))
check_pages -1 $((14 + 16 + 2))

# The title band of the fine page: the icon starts at the margin; the page
# number ends 4 pixels short of the text area's right edge.
ks -c -2 letter.txt >/dev/null
g3topbm -reversebits "$dir/work/lette001.fax" >"$dir/g3.pbm" 2>/dev/null
span=$(black_span "$(scan_line "$dir/g3.pbm" 56)")
[ "${span%-*}" = 127 ] || fail "icon's top row at [$span], not from dot 127"

# A prepared page file goes unchanged: nothing new is written.
out=$(ks -c -f lette002.fax); rc=$?
[ $rc -eq 0 ] || fail "-c -f: status $rc: $out"
[ "$(ls "$dir/work"/*.fax | wc -l)" -eq 3 ] || fail "-c -f wrote page files"

# Failures: each a message and 255.
expect_fail() {  # expected text, arguments...
  local want=$1; shift
  out=$(ks "$@"); rc=$?
  [ $rc -eq 255 ] || fail "$*: status $rc"
  case $out in *"$want"*) ;; *) fail "$*: no [$want] in [$out]" ;; esac
}
expect_fail $'\amissing.txt not found' -c missing.txt
expect_fail 'No such sub-directory nowhere' -c nowhere/letter.txt
expect_fail 'usage: kivosend' -x letter.txt
# With -c every word is a file: a number there is a file not found.
expect_fail '5550100 not found' -c letter.txt 5550100
expect_fail 'usage: kivosend' -c
: >"$dir/work/empty.txt"
expect_fail 'No page to fax in empty.txt' -c empty.txt
mkdir "$dir/work/blocked.d" && printf 'x\n' >"$dir/work/blocked.d/note.txt" && mkdir "$dir/work/blocked.d/note001.fax"
expect_fail 'Can not write file note001.fax to disk' -c blocked.d/note.txt
exit 0
