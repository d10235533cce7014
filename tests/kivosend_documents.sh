# kivosend -c with PDFs and images: every page becomes a page file 1728 dots
# wide and no taller than A4, read by netpbm's g3topbm, with the document
# where poppler's own pdftoppm draws it; a landscape page is turned, an
# EXIF orientation applied, transparency laid on white, a grey background
# kept white; a fax TIFF is taken line for line; and a document that cannot
# be faxed gives one line naming it and the reason, and no page file.
set -u
build=$1
source_dir=$2
for tool in /usr/bin/python3 pdftoppm qpdf g3topbm pamthreshold pamarith pamsumm pamflip pnmtojpeg pnmtotiff tiffcp pbmtext pbmmake pnmpaste pgmmake; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir "$dir/bin" "$dir/work"
cp "$build/kivosend" "$dir/bin/"
config() {  # TopLine value
  cat >"$dir/bin/kivo.cfg" <<CFG
PhoneNumber      555 0100
Font             24
TopLine          $1
CFG
}
ks() { (cd "$dir/work" && "$dir/bin/kivosend" "$@" </dev/null); }
w=$dir/work

# The documents: PDFs and a PNG from cairo, a JPEG turned by EXIF, a
# two-page TIFF of bitmaps of different sizes, a fax TIFF.
pbmmake -black 60 40 > "$dir/corner.pbm"
pbmmake -white 400 260 | pnmpaste "$dir/corner.pbm" 0 0 | pnmtojpeg -quality 95 > "$dir/side.jpg" 2>/dev/null
/usr/bin/python3 "$source_dir/tests/fixtures/documents/make_documents.py" "$w" "$dir/side.jpg" "$w/photo.jpg" ||
  fail "the documents could not be made"
pbmtext -builtin fixed "First scanned page" | pnmpad -white -width 600 -height 800 | pnmtotiff -g4 > "$dir/s1.tif" 2>/dev/null
pbmtext -builtin fixed "Second scanned page, wider" | pnmpad -white -width 900 -height 1200 | pnmtotiff -g4 > "$dir/s2.tif" 2>/dev/null
tiffcp "$dir/s1.tif" "$dir/s2.tif" "$w/scan.tif"

# decode PAGE_FILE OUT.pbm: netpbm's reading; its size as "W H".
decode() {
  g3topbm -reversebits -stop_error "$1" >"$2" 2>"$dir/err" || fail "g3topbm on $1: $(cat "$dir/err")"
  pamfile "$2" | grep -o '[0-9]* by [0-9]*' | sed 's/ by / /'
}
# black PBM [LEFT TOP WIDTH HEIGHT]: black pels of the PBM or of a region.
black() {
  local f=$1
  [ $# -gt 1 ] && { pamcut -left "$2" -top "$3" -width "$4" -height "$5" "$1" >"$dir/cut.pbm"; f=$dir/cut.pbm; }
  local white; white=$(pamsumm -sum -brief "$f")
  set -- $(pamfile "$f" | grep -o '[0-9]* by [0-9]*' | sed 's/ by / /')
  echo $(( $1 * $2 - ${white%.*} ))
}
# differing A.pbm B.pbm: black pels of either with no black within one pel
# on the other (anti-aliased edges are drawn a little differently).
differing() {
  local r; r=$(pamtopnm "$2" 2>/dev/null | /usr/bin/python3 "$source_dir/tests/fixtures/documents/compare_pages.py" "$1" /dev/stdin)
  echo "${r%% *}"
}
# poppler's own drawing of a PDF page at the given dots per inch across and
# down, black where darker than 3/4 of white, cut to W x H.
poppler_page() {  # pdf page rx ry w h out
  pdftoppm -gray -f "$2" -l "$2" -rx "$3" -ry "$4" -x 0 -y 0 -W "$5" -H "$6" "$1" > "$dir/pop.pgm"
  pamthreshold -simple -threshold 0.75 "$dir/pop.pgm" > "$7" 2>/dev/null
}

config 0
out=$(ks -c letter.pdf) || fail "letter.pdf: status $?: $out"
case $out in *"letter.pdf: PDF, total pages 2"*"Written to file: lette002.fax"*) ;; *) fail "letter.pdf: $out" ;; esac
[ "$(ls "$w"/lette*.fax | wc -l)" -eq 2 ] || fail "letter.pdf: not two page files"
# A4 width 595 pt fills 1728 dots (209.1 dpi); fine is 195.58 lines an inch.
for n in 1 2; do
  [ "$(decode "$w/lette00$n.fax" "$dir/p$n.pbm")" = "1728 2287" ] || fail "letter page $n is not 1728 x 2287"
  poppler_page "$w/letter.pdf" $n 209.0756 195.58 1728 2287 "$dir/ref$n.pbm"
  d=$(differing "$dir/p$n.pbm" "$dir/ref$n.pbm"); b=$(black "$dir/ref$n.pbm")
  [ "$d" -lt $(( b / 50 )) ] || fail "letter page $n: $d of $b black pels differ from poppler's page"
done

# Text at 8 points, drawn straight in black and white, against poppler's
# page in grey through the threshold (the way such pages were drawn
# before). A page taller than A4 is narrower and placed off a byte: the bar
# down its left side stays in the same columns from top to bottom.
out=$(ks -c small.pdf) || fail "small.pdf: status $?: $out"
decode "$w/small001.fax" "$dir/s.pbm" >/dev/null
poppler_page "$w/small.pdf" 1 209.0756 195.58 1728 2287 "$dir/sref.pbm"
d=$(differing "$dir/s.pbm" "$dir/sref.pbm"); b=$(black "$dir/sref.pbm")
[ "$d" -lt $(( b / 50 )) ] || fail "8-point page: $d of $b black pels differ from poppler's page"
# Glyphs are copied into the page by kivosend itself: every glyph, at every
# offset within a byte, lands pel for pel where poppler's own black and
# white drawing puts it, at the page's exact resolution (1728 dots over 595
# points, 2287 lines over 842).
pdftoppm -mono -f 1 -l 1 -rx "$(/usr/bin/python3 -c 'print(1728 * 72 / 595)')" \
  -ry "$(/usr/bin/python3 -c 'print(2287 * 72 / 842)')" -x 0 -y 0 -W 1728 -H 2287 "$w/small.pdf" > "$dir/smono.pbm"
pamtopnm "$dir/s.pbm" | cmp -s - "$dir/smono.pbm" ||
  fail "8-point page: not pel for pel poppler's black and white page ($(differing "$dir/s.pbm" "$dir/smono.pbm") pels apart)"
decode "$w/small002.fax" "$dir/t.pbm" >/dev/null
bar=$(/usr/bin/python3 - "$dir/t.pbm" <<'PY'
import sys
head, size, body = open(sys.argv[1], "rb").read().split(b"\n", 2)
w, h = map(int, size.split())
stride = (w + 7) // 8
def black_columns(y):
    row = int.from_bytes(body[y * stride:(y + 1) * stride], "big")
    return [x for x in range(w) if row >> (stride * 8 - 1 - x) & 1]
top, bottom = black_columns(5), black_columns(h - 10)
print("%d %d %d" % (len(top), top == bottom, top[0] if top else -1))
PY
)
set -- $bar
[ "$1" -gt 35 ] && [ "$1" -lt 60 ] && [ "$2" -eq 1 ] && [ "$3" -gt 100 ] ||
  fail "tall page: the bar is not one straight bar of about 47 dots off the left edge ($bar)"

# Landscape: turned counterclockwise, its top along the left edge; poppler's
# page turned by netpbm must match.
out=$(ks -c landscape.pdf) || fail "landscape.pdf: status $?: $out"
[ "$(decode "$w/lands001.fax" "$dir/l.pbm")" = "1728 2287" ] || fail "landscape page is not 1728 x 2287"
pdftoppm -gray -rx 195.58 -ry 209.0756 -x 0 -y 0 -W 2287 -H 1728 "$w/landscape.pdf" | pamflip -r90 |
  pamthreshold -simple -threshold 0.75 > "$dir/lref.pbm" 2>/dev/null
d=$(differing "$dir/l.pbm" "$dir/lref.pbm"); b=$(black "$dir/lref.pbm")
[ "$d" -lt $(( b / 50 )) ] || fail "landscape page: $d of $b black pels differ from poppler's page turned"
[ "$(black "$dir/l.pbm" 0 1900 400 387)" -gt 5000 ] || fail "landscape page: the corner mark is not at the bottom left"

# A portrait page shown landscape by its own /Rotate is turned back upright.
qpdf --rotate=+90:1 "$w/letter.pdf" "$w/rotated.pdf"
out=$(ks -c rotated.pdf) || fail "rotated.pdf: status $?: $out"
decode "$w/rotat001.fax" "$dir/r.pbm" >/dev/null
d=$(differing "$dir/r.pbm" "$dir/ref1.pbm"); b=$(black "$dir/ref1.pbm")
[ "$d" -lt $(( b / 50 )) ] || fail "rotated.pdf: $d of $b black pels differ from the upright page"

# A grey background and a tinted box stay white; black, red and blue text
# stay black.
out=$(ks -c grey.pdf) || fail "grey.pdf: status $?: $out"
decode "$w/grey001.fax" "$dir/g.pbm" >/dev/null
b=$(black "$dir/g.pbm")
[ "$b" -lt $(( 1728 * 2287 / 20 )) ] || fail "grey page: $b black pels, the background turned black"
for top in 240 810 1220; do  # the black, red and blue lines
  [ "$(black "$dir/g.pbm" 160 "$top" 1400 60)" -gt 2000 ] || fail "grey page: no text at line $top"
done

# Transparency onto white; the corner mark where it was drawn.
out=$(ks -c clear.png) || fail "clear.png: status $?: $out"
decode "$w/clear001.fax" "$dir/c.pbm" >/dev/null
[ "$(black "$dir/c.pbm")" -lt $(( 1728 * 2287 / 20 )) ] || fail "clear.png: the transparent background is not white"
[ "$(black "$dir/c.pbm" 70 30 180 60)" -gt 8000 ] || fail "clear.png: no corner mark at the top left"

# EXIF orientation 6: the stored top left shows at the top right.
out=$(ks -c photo.jpg) || fail "photo.jpg: status $?: $out"
set -- $(decode "$w/photo001.fax" "$dir/j.pbm")
[ "$2" -gt "$1" ] || fail "photo.jpg: not turned upright ($1 x $2)"
[ "$(black "$dir/j.pbm" 1500 0 228 200)" -gt 2000 ] || fail "photo.jpg: the dark corner is not at the top right"
[ "$(black "$dir/j.pbm" 0 0 228 200)" -lt 100 ] || fail "photo.jpg: the top left is dark"

# A mid-grey photograph: white by the text threshold, half dots with -g.
pgmmake 0.5 300 400 > "$w/mid.pgm"
out=$(ks -c mid.pgm) || fail "mid.pgm: status $?: $out"
decode "$w/mid001.fax" "$dir/m.pbm" >/dev/null
[ "$(black "$dir/m.pbm")" -lt 1000 ] || fail "mid.pgm: mid-grey turned black without -g"
out=$(ks -c -g mid.pgm) || fail "mid.pgm -g: status $?: $out"
set -- $(decode "$w/mid001.fax" "$dir/m.pbm")
b=$(black "$dir/m.pbm")
[ "$b" -gt $(( $1 * $2 * 2 / 5 )) ] && [ "$b" -lt $(( $1 * $2 * 3 / 5 )) ] || fail "mid.pgm -g: $b of $(( $1 * $2 )) dots black"

# A two-page TIFF of different page sizes: two pages, each across the line.
out=$(ks -c scan.tif) || fail "scan.tif: status $?: $out"
for n in 1 2; do
  set -- $(decode "$w/scan00$n.fax" "$dir/t$n.pbm")
  [ "$1" -eq 1728 ] && [ "$2" -le 2287 ] || fail "scan.tif page $n is $1 x $2"
done

# A fax TIFF at 204 x 196 dpi is taken line for line.
pnmtotiff -g3 -xresolution 204 -yresolution 196 "$dir/p1.pbm" > "$w/fax.tif" 2>/dev/null
out=$(ks -c fax.tif) || fail "fax.tif: status $?: $out"
decode "$w/fax001.fax" "$dir/f.pbm" >/dev/null
pamcut -top 0 -height 2287 "$dir/f.pbm" | cmp -s - "$dir/p1.pbm" || fail "fax.tif was not taken line for line"

# The title band on: the page still fits A4, the document below the band.
config 7
out=$(ks -c letter.pdf) || fail "letter.pdf with a title: status $?: $out"
set -- $(decode "$w/lette001.fax" "$dir/h.pbm")
[ "$2" -le 2287 ] || fail "with the title the page is $2 lines"
[ "$(black "$dir/h.pbm" 0 0 1728 100)" -gt 500 ] || fail "no title band at the top"

# A cover text and a PDF in one fax, numbered across; -c takes every word
# as a file.
config 0
printf 'Cover sheet\nTo: the reader\n' > "$w/cover.txt"
rm -f "$w"/*.fax
out=$(ks -c cover.txt letter.pdf) || fail "cover and PDF: status $?: $out"
[ "$(ls "$w"/*.fax | wc -l)" -eq 3 ] || fail "cover and PDF: not three page files: $(ls "$w")"
case $out in *"The file to be faxed is: "$'\t'"cover.txt letter.pdf"*) ;; *) fail "cover and PDF: files line: $out" ;; esac

# Documents that cannot be faxed: one line naming the file and the reason,
# status 255, no page file written. A document refused when it is opened
# stops the run before any file is written (the cover text before it too);
# damage found only while a page is drawn leaves no page of that document.
printf '%%PDF-1.4\nthis is no PDF\n' > "$w/broken.pdf"
qpdf --encrypt user owner 256 -- "$w/letter.pdf" "$w/locked.pdf"
printf '%%PDF-1.4\n1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n2 0 obj <</Type/Pages/Kids[]/Count 0>> endobj\ntrailer <</Root 1 0 R>>\n%%%%EOF\n' > "$w/empty.pdf"
head -c 200 "$w/clear.png" > "$w/cut.png"
printf '\xff\xd8\xff\xe0junk' > "$w/cut.jpg"
printf 'II*\0\10\0\0\0\377\377' > "$w/cut.tif"
printf 'P5\n0 0\n255\n' > "$w/zero.pgm"
# Cut or garbled image data, which the libraries only warn about and fill
# in: refused, never faxed as if whole.
head -c $(( $(stat -c %s "$w/photo.jpg") * 9 / 10 )) "$w/photo.jpg" > "$w/short.jpg"
cp "$dir/s1.tif" "$w/garbled.tif"
printf '\377\0\377\0\377\0\377\0' | dd of="$w/garbled.tif" bs=1 seek=40 conv=notrunc 2>/dev/null
/usr/bin/python3 "$source_dir/tests/fixtures/documents/cut_strips.py" "$dir/s1.tif" "$w/half.tif"
# PostScript with an error, and one that draws no page.
printf '%%!PS\n72 72 moveto undefined-operator-here showpage\n' > "$w/broken.ps"
printf '%%!PS\n%% a program that draws no page\n' > "$w/empty.ps"
while read -r with file reason; do
  rm -f "$w"/*.fax
  if [ "$with" = cover ]; then out=$(ks -c cover.txt "$file"); else out=$(ks -c "$file"); fi; rc=$?
  [ $rc -eq 255 ] || fail "$file: status $rc: $out"
  line=$(printf '%s\n' "$out" | grep "can not be faxed")
  [ "$(printf '%s\n' "$line" | wc -l)" -eq 1 ] || fail "$file: not one line: $out"
  case $line in *"$file can not be faxed: "*"$reason"*) ;; *) fail "$file: [$line] does not say [$reason]" ;; esac
  ! ls "$w"/*.fax >/dev/null 2>&1 || fail "$file: page files were written"
done <<'CASES'
cover broken.pdf damaged
cover locked.pdf password
cover empty.pdf pages
cover cut.png damaged
cover cut.jpg damaged
cover cut.tif damaged
cover zero.pgm damaged
cover short.jpg Premature end
alone garbled.tif page 1 is damaged
alone half.tif Premature EOF
cover broken.ps damaged or not PostScript
cover empty.ps no pages
CASES

# PostScript and EPS, drawn by Ghostscript: each page a black square an
# inch wide, an inch from the left and the top, found there on the page
# file; an EPS with the binary header of a preview is taken by its header.
{
  echo '%!PS-Adobe-3.0'
  echo '<< /PageSize [612 792] >> setpagedevice'
  for n in 1 2 3; do echo '72 648 72 72 rectfill showpage'; done
} > "$w/squares.ps"
printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 612 792\n72 648 72 72 rectfill showpage\n' > "$dir/square.eps"
/usr/bin/python3 - "$dir/square.eps" "$w/preview.eps" <<'PY'
import struct, sys
ps = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(b'\xc5\xd0\xd3\xc6' + struct.pack('<IIIIIIH', 30, len(ps), 0, 0, 0, 0, 0xffff) + ps)
PY
cp "$dir/square.eps" "$w/square.eps"
config 0
mkdir "$dir/tmp"
for doc in squares.ps:PostScript:3 square.eps:EPS:1 preview.eps:EPS:1; do
  IFS=: read -r file kind pages <<<"$doc"
  rm -f "$w"/*.fax
  out=$(TMPDIR=$dir/tmp ks -c "$file") || fail "$file: status $?: $out"
  [ -z "$(ls "$dir/tmp")" ] || fail "$file: Ghostscript's pages were left behind: $(ls "$dir/tmp")"
  case $out in *"$file: $kind, total pages $pages"*) ;; *) fail "$file: not $kind of $pages pages: $out" ;; esac
  for page in "$w"/*.fax; do
    [ "$(decode "$page" "$dir/ps.pbm")" = "1728 2156" ] || fail "$file: $page is not a fine letter page"
    [ "$(black "$dir/ps.pbm" 214 206 180 176)" -ge $((180 * 176 - 200)) ] || fail "$file: $page has no square"
    [ "$(black "$dir/ps.pbm" 430 206 180 176)" -eq 0 ] || fail "$file: $page has ink beside the square"
  done
done

# Files that are no document and no text: refused in one line, status 255,
# no page file: random bytes, a program, a ZIP archive.
head -c 100000 /dev/urandom > "$w/noise.txt"
cp /bin/true "$w/program.bin"
/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED).writestr("a.txt", "hello " * 999)' "$w/archive.zip"
for file in noise.txt program.bin archive.zip; do
  rm -f "$w"/*.fax
  out=$(ks -c cover.txt "$file"); rc=$?
  [ $rc -eq 255 ] || fail "$file: status $rc: $out"
  [ "$(printf '%s\n' "$out" | grep -c "$file is neither text nor a document kivo can fax")" -eq 1 ] ||
    fail "$file: not refused in one line: $out"
  ! ls "$w"/*.fax >/dev/null 2>&1 || fail "$file: page files were written"
done
echo PASS
