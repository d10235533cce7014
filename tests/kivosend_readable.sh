# Pages read back by OCR: a Polish, a Czech, a Greek and a Cyrillic line
# laid out by kivosend -c (letters beyond code page 437 from the fallback
# font), and a PostScript page drawn by Ghostscript. Each page is read by
# tesseract in its language and must give the words back (the pages
# scaled up three times, as tesseract reads best; a word whose first
# letter it reads in the wrong case is checked from its second).
set -u
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
for tool in tesseract g3topbm pamscale pnmtopng gs; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
for lang in pol ces ell rus eng; do
  tesseract --list-langs 2>/dev/null | grep -qx "$lang" || { echo "missing: tesseract-ocr-$lang (run tools/setup-debian)"; exit 1; }
done
[ -f /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf ] || { echo "missing: fonts-dejavu-core"; exit 1; }
mkdir "$dir/bin" "$dir/work"
cp "$build/kivosend" "$dir/bin/"
printf 'PhoneNumber      555 0100\nFont             24\nTopLine          0\n' >"$dir/bin/kivo.cfg"

# read NAME LANG: the text of NAME's first page file as tesseract reads it,
# on one line.
read_page() {
  (cd "$dir/work" && "$dir/bin/kivosend" -c "$1" </dev/null >"$dir/out" 2>&1) || fail "kivosend -c $1: $(cat "$dir/out")"
  local page; page="$dir/work/$(printf '%.5s' "${1%%.*}")001.fax"
  g3topbm -reversebits -stop_error "$page" 2>/dev/null | pamscale 3 2>/dev/null | pnmtopng >"$dir/page.png" || fail "$page unreadable"
  tesseract "$dir/page.png" - -l "$2" --psm 6 2>/dev/null | tr '\n' ' '
}

while IFS='|' read -r name lang line words; do
  printf '%s\n' "$line" >"$dir/work/$name.txt"
  text=$(read_page "$name.txt" "$lang")
  for word in $words; do
    case $text in *"$word"*) ;; *) fail "$name: OCR did not read [$word] in [$text]" ;; esac
  done
done <<'CASES'
polish|pol|Łódź, Żółta gęś, źdźbło.|Łódź Żółta gęś źdźbło
czech|ces|Příliš žluťoučký kůň úpěl.|Příliš žluťoučký kůň úpěl
greek|ell|Καλημέρα σας, ευχαριστώ πολύ.|Καλημέρα σας χαριστώ πολύ
russian|rus|Съешь же ещё этих мягких булок.|Съешь этих мягких булок
CASES

cat >"$dir/work/letter.ps" <<'PS'
%!PS-Adobe-3.0
/Times-Roman findfont 28 scalefont setfont
72 700 moveto (Quarterly report from the office) show
72 660 moveto (Seventeen invoices are attached) show
showpage
PS
text=$(read_page letter.ps eng)
for word in Quarterly report office Seventeen invoices attached; do
  case $text in *"$word"*) ;; *) fail "PostScript: OCR did not read [$word] in [$text]" ;; esac
done
grep -q "letter.ps: PostScript, total pages 1" "$dir/out" || fail "PostScript: $(cat "$dir/out")"
echo PASS
