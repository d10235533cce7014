# How kivosend reads text: a UTF-8 letter of code page 437's characters
# gives the same pages as the same text converted to code page 437 by iconv
# (accents in their own glyphs, tab columns counted in characters); without
# the fallback font, characters beyond the code page (the euro sign, the
# dash) are transliterated as iconv does, said once; a code page 437 file
# gives exactly the pages it always gave.
set -u
build=$1
src=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir "$dir/bin" "$dir/work"
cp "$build/kivosend" "$dir/bin/"
# No title line: the pages then hold no date and compare byte for byte.
cat >"$dir/bin/kivo.cfg" <<'CFG'
PhoneNumber      555 0100
Font             16
TopLine          0
CFG
ks() { (cd "$dir/work" && "$dir/bin/kivosend" "$@" </dev/null >"$dir/out" 2>&1) || fail "kivosend $*: $(cat "$dir/out")"; }
# ks without the fallback font.
ks_no_font() { (cd "$dir/work" && KIVO_TEXT_FONT=/nonexistent/font.ttf "$dir/bin/kivosend" "$@" </dev/null >"$dir/out" 2>&1) ||
  fail "kivosend $*: $(cat "$dir/out")"; }
image() { g3topbm -reversebits -stop_error "$1" 2>/dev/null || fail "g3topbm refuses $1"; }

# Accents, a euro sign, dashes, quotes and a tab table whose columns line
# up only when tabs count characters, not bytes.
cat >"$dir/work/utf8.txt" <<'TEXT'
Grüße aus Köln — Café, Crème brûlée, naïve façade.
Prix: 12 € – “quoted” ‘text’ … ½ ± ß µ
Name	Ort	Betrag
Jürgen	Düsseldorf	1.200 €
Zoë	Øresund	3 ½
TEXT
LC_ALL=C.UTF-8 iconv -f UTF-8 -t CP437//TRANSLIT "$dir/work/utf8.txt" >"$dir/work/iconv.txt" || fail "iconv cannot convert the letter"
# The conversion keeps the code page's own glyphs where it has them.
grep -q "$(printf 'Gr\201\341e aus K\224ln -- Caf\202')" "$dir/work/iconv.txt" || fail "iconv gave: $(od -c "$dir/work/iconv.txt" | head -3)"

# The same letter without its characters beyond the code page.
grep -v '€' "$dir/work/utf8.txt" | sed 's/ — /, /; s/Ø/O/' >"$dir/work/plain.txt"
LC_ALL=C.UTF-8 iconv -f UTF-8 -t CP437 "$dir/work/plain.txt" >"$dir/work/bytes.txt" ||
  fail "the letter's code page 437 lines hold another character"

for opt in -1 -2; do
  rm -f "$dir/work"/*.fax
  ks_no_font -c "$opt" utf8.txt
  [ "$(grep -c 'characters beyond code page 437 are transliterated' "$dir/out")" -eq 1 ] ||
    fail "$opt: no one line about the missing font: $(cat "$dir/out")"
  ks -c "$opt" iconv.txt
  image "$dir/work/utf8001.fax" >"$dir/utf8.pbm"
  image "$dir/work/iconv001.fax" >"$dir/iconv.pbm"
  cmp -s "$dir/utf8.pbm" "$dir/iconv.pbm" || fail "$opt: the UTF-8 page differs from the page of the iconv text"
  cmp -s "$dir/work/utf8001.fax" "$dir/work/iconv001.fax" || fail "$opt: the page files differ"
  # With the font, characters of the code page still come from the page
  # font, pel for pel.
  ks -c "$opt" plain.txt
  ks -c "$opt" bytes.txt
  cmp -s "$dir/work/plain001.fax" "$dir/work/bytes001.fax" ||
    fail "$opt: a UTF-8 letter of code page 437 characters is no longer the page of its code page 437 text"
done

# Not UTF-8: every byte is a code page 437 character, as always; the page
# files are those this text always gave.
cp "$src/tests/fixtures/send/cp437.txt" "$dir/work/"
for pair in "-2 fine" "-1 standard"; do
  set -- $pair
  rm -f "$dir/work"/*.fax
  ks -c "$1" cp437.txt
  cmp -s "$dir/work/cp437001.fax" "$src/tests/fixtures/send/cp437-$2.fax" ||
    fail "$1: the code page 437 page is not the one it always was"
done

# A name is cut at a character boundary: five characters of the name.
printf 'x\n' >"$dir/work/Größenangaben.txt"
ks -c Größenangaben.txt
[ -f "$dir/work/Größe001.fax" ] || fail "page file of Größenangaben.txt: $(ls "$dir/work")"
echo PASS
