#!/usr/bin/env bash
# kivorec -c end to end: raw page files made with netpbm are decoded by the
# built program, and its PCX and MH outputs are read back by netpbm and
# libtiff and compared with the original images pixel for pixel.
set -euo pipefail
build=$(cd "$1" && pwd)
kivorec=$build/kivorec
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

# A page image: lines of text, 1728 dots wide.
make_image() {  # name text...
  local name=$1; shift
  printf '%s\n' "$@" | pbmtext -builtin fixed | pnmpad -width 1728 -halign 0 >"$name"
}
# A raw page file as the modem delivers it: connect line, data in line
# order (first bit in bit 0), DLE ETX.
wrap() {  # image raw [pbmtog3 options]
  local image=$1 raw=$2; shift 2
  { printf '\r\nCONNECT\r\n'; pbmtog3 "$@" "$image"; printf '\x10\x03'; } >"$raw"
}
pcx_to_pbm() { pcxtoppm "$1" | ppmtopgm | pgmtopbm -threshold; }
height_of() { pnmfile "$1" | sed 's/.* by \([0-9]*\).*/\1/'; }
# Page data read by fax2tiff, as PBM of the given height: fax2tiff takes the
# six EOLs of the page end for six more lines, and exactly those are cut.
fax2tiff_pbm() {  # data height out.pbm
  fax2tiff -1 -L -A -o tiff.tif "$1" 2>/dev/null
  tifftopnm tiff.tif 2>/dev/null >tiff-all.pbm
  [ "$(height_of tiff-all.pbm)" -eq $(($2 + 6)) ] || fail "$1: fax2tiff finds $(height_of tiff-all.pbm) lines, not $2 + 6"
  pamcut -top 0 -height "$2" tiff-all.pbm >"$3"
}
same_image() {  # produced.pbm original.pbm what
  cmp -s "$1" "$2" || fail "$3 differs from the original image"
}

make_image p1.pbm "Page one of three" "kivo receive test" "0123456789 !@#$%^&*()"
make_image p2.pbm "Page two" "The quick brown fox jumps over the lazy dog."
make_image p3.pbm "Page three, the last" "---" "+++"

# A series: every page decoded, the run ends at the first missing file.
wrap p1.pbm temp001.fxr -reversebits
wrap p2.pbm temp002.fxr -reversebits
wrap p3.pbm temp003.fxr -reversebits
set +e; "$kivorec" -c temp001.fxr >out.txt; status=$?; set -e
[ "$status" -eq 0 ] || fail "series: exit status $status, expected 0"
head -1 out.txt | grep -qx $'\t    Talvicor FAX Receive for DOS V1.06 HP' || fail "banner: $(head -1 out.txt)"
for n in 1 2 3; do
  grep -qx "Decoding page $n ... Written to temp00$n.pcx" out.txt || fail "series: no report of page $n"
  pcx_to_pbm temp00$n.pcx >back$n.pbm
  same_image back$n.pbm p$n.pbm "temp00$n.pcx read by pcxtoppm"
done
[ "$(od -An -tu1 -j14 -N1 temp001.pcx | tr -d ' ')" = 98 ] || fail "normal resolution not 98 lines per inch"

# A single file: its own name, exit status 1; -2 marks fine resolution.
cp temp002.fxr page.fxr
set +e; "$kivorec" -c -2 page.fxr >out.txt; status=$?; set -e
[ "$status" -eq 1 ] || fail "single file: exit status $status, expected 1"
[ -f page.pcx ] || fail "single file: no page.pcx"
[ "$(od -An -tu1 -j14 -N1 page.pcx | tr -d ' ')" = 196 ] || fail "-2 does not give 196 lines per inch"

# TIFF pages (-t), normal and fine: libtiff's and netpbm's readers and
# tiff2pdf take them without a warning, and the dots are the page's.
for res in 1 2; do
  cp temp002.fxr tif$res.fxr
  "$kivorec" -c -t -$res tif$res.fxr >out.txt || true
  [ -f tif$res.tif ] || fail "-t -$res: no TIFF: $(cat out.txt)"
  tiffinfo tif$res.tif >/dev/null 2>info.err || fail "tiffinfo on the -$res TIFF"
  tifftopnm tif$res.tif >tiff.pbm 2>pnm.err || fail "tifftopnm on the -$res TIFF"
  tiff2pdf -o tif$res.pdf tif$res.tif 2>pdf.err || fail "tiff2pdf on the -$res TIFF"
  # tifftopnm names the format it writes; anything else is a complaint.
  if grep -v 'writing PBM file' info.err pnm.err pdf.err | grep -q .; then
    fail "-$res TIFF: $(grep -v 'writing PBM file' info.err pnm.err pdf.err)"
  fi
  same_image tiff.pbm p2.pbm "tif$res.tif read by tifftopnm"
done

# A one-digit series ends by its bound: page 10, then exit status 10.
cp temp001.fxr fax9.fxr
cp temp002.fxr fax10.fxr
set +e; "$kivorec" -c fax9.fxr >out.txt; status=$?; set -e
[ "$status" -eq 10 ] || fail "fax9 series: exit status $status, expected 10"
[ -f fax10.pcx ] || fail "fax9 series: no fax10.pcx"

# MH output (-f), read back by g3topbm and by fax2tiff; a directory part of
# the name is kept and the numbering style of the name too.
mkdir faxes
cp temp001.fxr faxes/fax07.fxr
cp temp003.fxr faxes/fax08.fxr
"$kivorec" -c -f faxes/fax07.fxr >out.txt || true
grep -q "Written to faxes/fax08.fax" out.txt || fail "-f: no faxes/fax08.fax"
for pair in "fax07 p1" "fax08 p3"; do
  set -- $pair
  g3topbm -reversebits -stop_error "faxes/$1.fax" >g3.pbm 2>/dev/null || fail "g3topbm refuses faxes/$1.fax"
  same_image g3.pbm "$2.pbm" "faxes/$1.fax read by g3topbm"
  fax2tiff_pbm "faxes/$1.fax" "$(height_of "$2.pbm")" tiff.pbm
  same_image tiff.pbm "$2.pbm" "faxes/$1.fax read by fax2tiff"
done

# Bits in the other order (-r).
wrap p2.pbm msb.fxr
"$kivorec" -c -r msb.fxr >/dev/null || true
pcx_to_pbm msb.pcx >back.pbm
same_image back.pbm p2.pbm "-r: msb.pcx"

# T.6 raw page files: the page data (libtiff's Group 4 coding through
# pnmtotiff, most significant bit first, so -r) behind the eight bytes
# "KIVO-T6" and a newline, decoded as T.6 whatever -m or -k says; cut short,
# the page keeps its lines up to the damage and says where it broke off.
t6_raw() {  # image raw [bytes of the data to keep]
  pnmtotiff -g4 -msb2lsb -rowsperstrip 100000 "$1" >g4.tif 2>/dev/null
  local offset count
  offset=$(tiffdump g4.tif | sed -n 's/^StripOffsets (273) LONG (4) 1<\([0-9]*\)>$/\1/p')
  count=$(tiffdump g4.tif | sed -n 's/^StripByteCounts (279) LONG (4) 1<\([0-9]*\)>$/\1/p')
  [ -n "$offset" ] && [ -n "$count" ] || fail "no single strip in pnmtotiff's G4 TIFF"
  { printf 'KIVO-T6\n'; tail -c +$((offset + 1)) g4.tif | head -c "${3:-$count}"; } >"$2"
}
t6_raw p1.pbm t6page.fxr
for option in "" -m -k; do
  rm -f t6page.pcx
  "$kivorec" -c -r $option t6page.fxr >out.txt || true
  grep -qx "Decoding page 1 ... Written to t6page.pcx" out.txt || fail "T.6 $option: $(tail -1 out.txt)"
  pcx_to_pbm t6page.pcx >back.pbm
  same_image back.pbm p1.pbm "T.6 page ($option) read back"
done
t6_raw p1.pbm t6cut.fxr 40
"$kivorec" -c -r t6cut.fxr >out.txt || true
grep -qE "^Decoding page 1 \.\.\. T\.6 data damaged at line [0-9]+, the rest of the page lost \.\.\. Written to t6cut\.pcx$" out.txt ||
  fail "cut T.6 page: $(tail -1 out.txt)"

# Garbage, and a page with a single good line: nothing decoded, no file.
head -c 20000 /dev/zero | tr '\0' '\125' >junk.fxr
pbmmake -white 1728 1 >one.pbm
wrap one.pbm oneline.fxr -reversebits
for raw in junk oneline; do
  "$kivorec" -c "$raw.fxr" >out.txt || true
  grep -qx "Decoding page 1 ... Too many errors. No image decoded" out.txt || fail "$raw: $(tail -1 out.txt)"
  [ ! -e "$raw.pcx" ] || fail "$raw: an output file was left"
done

# An output file that cannot be created is reported, not announced as written.
cp temp001.fxr blocked.fxr
mkdir blocked.pcx
"$kivorec" -c blocked.fxr >out.txt || true
grep -q "Can not create blocked.pcx" out.txt || fail "uncreatable output: $(tail -1 out.txt)"
grep -q "Written to" out.txt && fail "uncreatable output reported as written"

# kivosend's own page files, decoded by kivorec and by libtiff alike.
printf 'A letter from kivosend\n\tindented\nlast line of page one\fPage two\n' >letter.txt
"$build/kivosend" -c letter.txt >send.txt || fail "kivosend -c: $(tail -1 send.txt)"
set +e; "$kivorec" -c lette001.fax >out.txt; status=$?; set -e
[ "$status" -eq 0 ] || fail "kivosend pages: exit status $status, expected 0"
for n in 1 2; do
  [ -f lette00$n.pcx ] || fail "kivosend page $n not decoded: $(cat out.txt)"
  pcx_to_pbm lette00$n.pcx >ours.pbm
  fax2tiff_pbm lette00$n.fax "$(height_of ours.pbm)" tiff.pbm
  same_image ours.pbm tiff.pbm "kivosend page $n decoded by kivorec"
done

# -f on a page file would write the output over the file being read.
cp lette001.fax kept.fax
"$kivorec" -c -f lette001.fax >out.txt || true
grep -q "Not decoded: lette001.fax would replace its own raw page file" out.txt || fail "-f over its input: $(cat out.txt)"
cmp -s lette001.fax kept.fax || fail "-f over its input changed the page file"

# A mistyped name opens nothing: a one-line message and 255, not the
# silent 0 that ends a series.
set +e; "$kivorec" -c no-such-page.fxr >out.txt; status=$?; set -e
[ "$status" -eq 255 ] || fail "missing first file: exit status $status, expected 255"
grep -q "Can not open no-such-page.fxr: No such file or directory" out.txt || fail "missing first file: $(cat out.txt)"

# Usage errors: case-sensitive options, -c without a name.
for args in "-C x" "-x" "-c"; do
  set +e; "$kivorec" $args >out.txt; status=$?; set -e
  [ "$status" -eq 255 ] || fail "kivorec $args: exit status $status, expected 255"
  grep -q "The correct usages are:" out.txt || fail "kivorec $args: no usage text"
done
echo "ok"
