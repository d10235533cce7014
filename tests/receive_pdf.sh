#!/usr/bin/env bash
# kivorec -c -P: raw page files made with netpbm become one PDF per fax,
# checked by qpdf and rendered by poppler's pdftoppm at the fax's own
# resolution, equal pel for pel to the images the pages were made from.
set -euo pipefail
build=$(cd "$1" && pwd)
kivorec=$build/kivorec
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# A page image 1728 dots wide: lines of text, then a line all black and a
# line that starts black (the run coding must begin with a white run of 0).
make_image() {  # name text...
  local name=$1; shift
  printf '%s\n' "$@" | pbmtext -builtin fixed | pnmpad -width 1728 -halign 0 >text.pbm
  pbmmake -black 1728 1 >black.pbm
  pbmmake -white 1728 1 | pnmpad -black -left 5 | pamcut -left 0 -width 1728 >left.pbm
  pnmcat -tb text.pbm black.pbm left.pbm >"$name"
}
wrap() {  # image raw
  { printf '\r\nCONNECT\r\n'; pbmtog3 -reversebits "$1"; printf '\x10\x03'; } >"$2"
}
# check_pdf PDF LINES_PER_INCH IMAGE...: qpdf finds no fault, the pages are
# 1728 dots by the image's lines at 204 dots and LINES_PER_INCH lines per
# inch, and each renders to its image.
check_pdf() {
  local pdf=$1 lpi=$2 n=0 image; shift 2
  qpdf --check "$pdf" >qpdf.txt 2>&1 || fail "$pdf: qpdf --check: $(tail -1 qpdf.txt)"
  [ "$(pdfinfo "$pdf" | sed -n 's/^Pages: *//p')" = $# ] || fail "$pdf: not $# pages"
  rm -f r-*.pbm
  pdftoppm -mono -rx 204 -ry "$lpi" "$pdf" r
  for image; do
    n=$((n + 1))
    cmp -s "r-$n.pbm" "$image" || fail "$pdf page $n does not render to $image"
    lines=$(pnmfile "$image" | sed 's/.* by \([0-9]*\).*/\1/')
    size=$(pdfinfo -f $n -l $n "$pdf" | sed -n "s/^Page *$n size: *\([0-9.]*\) x \([0-9.]*\) pts.*/\1 \2/p")
    awk -v s="$size" -v l="$lines" -v r="$lpi" 'BEGIN { split(s, p, " "); w = 1728 * 72 / 204; h = l * 72 / r
      exit !(p[1] - w < 0.01 && w - p[1] < 0.01 && p[2] - h < 0.01 && h - p[2] < 0.01) }' ||
      fail "$pdf page $n is $size points, not 1728 x $lines dots at 204 x $lpi per inch"
  done
}

make_image p1.pbm "Page one of two" "kivo PDF test" "0123456789 !@#$%^&*()"
make_image p2.pbm "Page two" "The quick brown fox jumps over the lazy dog."
wrap p1.pbm temp001.fxr
wrap p2.pbm temp002.fxr

# A series at normal resolution, at fine resolution, and with MH page
# files as the pages' output (the decoder then keeps runs, not dots).
for case in "98 -1" "196 -2" "98 -1 -f"; do
  set -- $case
  lpi=$1; shift
  rm -f temp.pdf
  "$kivorec" -c -P "$@" temp001.fxr >out.txt || fail "$*: exit status $?"
  grep -qx "Written to temp.pdf (2 pages)" out.txt || fail "$*: no report of temp.pdf: $(cat out.txt)"
  check_pdf temp.pdf "$lpi" p1.pbm p2.pbm
done

# A page that decodes to no image is left out; the directory part and the
# base of a single file name the PDF.
mkdir faxes
cp temp002.fxr faxes/letter.fxr
"$kivorec" -c -P faxes/letter.fxr >out.txt || true
check_pdf faxes/letter.pdf 98 p2.pbm
printf '\r\nCONNECT\r\n\x00\x80\x10\x03' >bad001.fxr
cp temp001.fxr bad002.fxr
"$kivorec" -c -P bad001.fxr >out.txt || true
grep -q "Too many errors" out.txt || fail "the damaged page was decoded"
check_pdf bad.pdf 98 p1.pbm
# No page at all: no PDF.
rm -f bad002.fxr bad.pdf
"$kivorec" -c -P bad001.fxr >out.txt || true
[ ! -e bad.pdf ] || fail "a PDF without pages was written"

# A raw page file named like the PDF is never replaced by it.
cp temp001.fxr same.pdf
set +e; "$kivorec" -c -P same.pdf >out.txt; status=$?; set -e
[ "$status" -eq 255 ] || fail "PDF over its own raw page: exit status $status"
cmp -s same.pdf temp001.fxr || fail "the raw page file was replaced by the PDF"
echo PASS
