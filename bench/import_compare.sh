#!/usr/bin/env bash
# Preparing a text-heavy PDF for a fine-resolution fax: kivosend -c -2
# against Ghostscript's fax device (gs -sDEVICE=tiffg3 -r204x196) on the same
# PDF in the same run. Prints wall time and peak memory (maximum resident
# set) of each, for 20 pages and, to show that memory does not grow with
# the page count, for 200 pages.
# Usage: bench/import_compare.sh BUILD_DIR (best a Release build:
# cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
build=$(cd "${1:?usage: import_compare.sh BUILD_DIR}" && pwd)
for tool in gs /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/kivosend" "$work/"
printf 'PhoneNumber 555 0100\nFont 24\nTopLine 7\n' > "$work/kivo.cfg"

# pages PATH N: N A4 pages of 58 lines of 11-point text each.
make_pdf() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys, cairo
s = cairo.PDFSurface(sys.argv[1], 595, 842)
c = cairo.Context(s)
c.select_font_face("DejaVu Serif")
c.set_font_size(11)
words = ("invoice amount payable within thirty days of the date shown above "
         "together with any charges agreed in writing between the parties").split()
for p in range(int(sys.argv[2])):
    for i in range(58):
        c.move_to(56, 60 + i * 12.8)
        c.show_text(" ".join(words[(p + i + k) % len(words)] for k in range(13)))
    c.show_page()
s.finish()
PY
}

# run NAME COMMAND...: wall seconds and peak kilobytes of one run.
run() {
  local name=$1; shift
  (cd "$work" && /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" > /dev/null 2>&1)
  read -r wall kb < "$work/$name.time"
  awk -v n="$name" -v w="$wall" -v k="$kb" 'BEGIN { printf "  %-12s %6.2f s  %7.1f MB\n", n, w, k / 1024 }'
}

for pages in 20 200; do
  make_pdf "$work/doc.pdf" $pages
  echo "$pages pages, fine resolution:"
  rm -f "$work"/doc*.fax
  run kivosend ./kivosend -c -2 doc.pdf
  [ "$(ls "$work"/doc*.fax | wc -l)" -eq "$pages" ] || { echo "kivosend did not write $pages pages"; exit 1; }
  run ghostscript gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg3 -r204x196 -sOutputFile=gs.tif doc.pdf
done
