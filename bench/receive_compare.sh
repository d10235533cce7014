#!/usr/bin/env bash
# Decoding speed of kivorec -c against netpbm's g3topbm and libtiff's
# fax2tiff on the same 200 raw fine-resolution pages of text.
#   bash bench/receive_compare.sh BUILD_DIR [PAGES]
# BUILD_DIR should be an optimised build (no sanitizers).
set -euo pipefail
build=$(cd "$1" && pwd)
pages=${2:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

text=/usr/share/common-licenses/GPL-3
[ -r "$text" ] || { echo "needs $text for page text" >&2; exit 1; }
total_lines=$(wc -l <"$text")

# Fine pages: 85 lines of text at 14 x 26 dots a character, 2200 scan lines,
# each page from another place of the text; raw page files as the modem
# delivers them (connect line, data in line order, DLE ETX).
for ((n = 1; n <= pages; n++)); do
  start=$(( (n * 37) % (total_lines - 85) + 1 ))
  sed -n "${start},$((start + 84))p" "$text" | cut -c1-110 | pbmtext -builtin fixed 2>/dev/null \
    | pnmenlarge 2 | pnmpad -width 1728 -halign 0 -height 2200 -valign 0 2>/dev/null \
    | pamcut -width 1728 -height 2200 >page.pbm
  { printf '\r\nCONNECT\r\n'; pbmtog3 -reversebits page.pbm; printf '\x10\x03'; } >"$(printf 'pg%03d.fxr' "$n")"
done
bytes=$(cat pg*.fxr | wc -c)
echo "$pages raw pages, $((bytes / pages)) bytes a page on average"

now() { date +%s.%N; }
report() {  # name start end
  awk -v name="$1" -v s="$2" -v e="$3" -v p="$pages" \
    'BEGIN { printf "%-34s %7.3f s  %8.1f pages/s\n", name, e - s, p / (e - s) }'
}

s=$(now); "$build/kivorec" -c pg001.fxr >/dev/null; e=$(now)
report "kivorec -c (PCX)" "$s" "$e"
[ -f "$(printf 'pg%03d.pcx' "$pages")" ] || { echo "kivorec did not decode every page" >&2; exit 1; }
s=$(now); "$build/kivorec" -c -f pg001.fxr >/dev/null; e=$(now)
report "kivorec -c -f (MH)" "$s" "$e"
s=$(now); for f in pg*.fxr; do g3topbm -reversebits "$f" >out.pbm 2>/dev/null; done; e=$(now)
report "g3topbm -reversebits (PBM)" "$s" "$e"
s=$(now); for f in pg*.fxr; do fax2tiff -1 -L -o out.tif "$f" 2>/dev/null; done; e=$(now)
report "fax2tiff -1 -L (TIFF G3)" "$s" "$e"
