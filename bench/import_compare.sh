#!/usr/bin/env bash
# Preparing a text PDF for a fine-resolution fax: kivosend -c -2 against
# Ghostscript's fax device (gs -sDEVICE=tiffg3 -r204x196) on the same PDFs
# in the same run: 100 pages made by groff and 100 pages made by cairo.
# The runs of both sides alternate and are repeated (ROUNDS, default 5), so
# that a machine shared with other work loads both alike; each run's wall
# time, CPU time and peak memory are printed, then per document the median
# wall times and their ratio (kivosend / gs). A last run of 300 pages shows
# that memory does not grow with the page count. The load (uptime) is
# printed before and after.
# Usage: bench/import_compare.sh BUILD_DIR [ROUNDS] (best a Release build:
# cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$(cd "${1:?usage: import_compare.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}
for tool in gs groff qpdf /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/kivosend" "$work/"
printf 'PhoneNumber 555 0100\nFont 24\nTopLine 7\n' > "$work/kivo.cfg"
words="invoice amount payable within thirty days of the date shown above together with any charges agreed in writing between the parties"

# cairo_pdf PATH N: N A4 pages of 58 lines of 11-point serif text each.
cairo_pdf() {
  /usr/bin/python3 - "$1" "$2" "$words" <<'PY'
import sys, cairo
s = cairo.PDFSurface(sys.argv[1], 595, 842)
c = cairo.Context(s)
c.select_font_face("DejaVu Serif")
c.set_font_size(11)
words = sys.argv[3].split()
for p in range(int(sys.argv[2])):
    for i in range(58):
        c.move_to(56, 60 + i * 12.8)
        c.show_text(" ".join(words[(p + i + k) % len(words)] for k in range(13)))
    c.show_page()
s.finish()
PY
}

# groff_pdf PATH N: N A4 pages of groff's ms paragraphs (10-point Times).
groff_pdf() {
  /usr/bin/python3 - "$words" > "$work/doc.ms" <<'PY'
import sys
words = sys.argv[1].split()
print(".LP")
for p in range(20 * 100):
    print(" ".join(words[(p + k) % len(words)] for k in range(60)))
    print(".PP")
PY
  groff -Tpdf -P-pa4 -ms "$work/doc.ms" > "$work/groff-all.pdf"
  qpdf "$work/groff-all.pdf" --pages . "1-$2" -- "$1"
}


kivosend_run() {  # NAME PDF PAGES
  rm -f "$work"/*.fax
  timed_run "$1" ./kivosend -c -2 "$2"
  [ "$(ls "$work"/*.fax | wc -l)" -eq "$3" ] || { echo "kivosend did not write $3 pages of $2"; exit 1; }
}
gs_run() { timed_run "$1" gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg3 -r204x196 -sOutputFile=gs.tif "$2"; }

groff_pdf "$work/groff.pdf" 100
cairo_pdf "$work/cairo.pdf" 100
echo "load before: $(uptime)"
for round in $(seq "$rounds"); do
  echo "round $round:"
  for doc in groff cairo; do
    # Alternate which side goes first, so neither always runs after the other.
    if [ $((round % 2)) -eq 1 ]; then
      kivosend_run "kivosend-$doc" "$doc.pdf" 100; gs_run "gs-$doc" "$doc.pdf"
    else
      gs_run "gs-$doc" "$doc.pdf"; kivosend_run "kivosend-$doc" "$doc.pdf" 100
    fi
  done
done
echo "medians of $rounds rounds, 100 pages:"
for doc in groff cairo; do
  k=$(median "$work/kivosend-$doc.walls"); g=$(median "$work/gs-$doc.walls")
  awk -v d="$doc" -v k="$k" -v g="$g" 'BEGIN { printf "  %-6s kivosend %5.2f s  gs %5.2f s  ratio %.2f\n", d, k, g, k / g }'
done
echo "memory, 300 pages:"
cairo_pdf "$work/long.pdf" 300
kivosend_run kivosend-cairo-300 long.pdf 300
gs_run gs-cairo-300 long.pdf
echo "load after: $(uptime)"
