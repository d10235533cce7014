#!/usr/bin/env bash
# Preparing a PostScript file for a fine-resolution fax: kivosend -c -2
# against Ghostscript's fax device (gs -sDEVICE=tiffg3 -r204x196) on the
# same 100 pages of groff's ms text (10-point Times), written by groff as
# PostScript. The runs of both sides alternate and are repeated (ROUNDS,
# default 5), so that a machine shared with other work loads both alike;
# each run's wall time, CPU time (kivosend's includes the Ghostscript child
# it runs) and peak memory are printed, then the median wall times and
# their ratio (kivosend / gs). The load (uptime) is printed before and after.
# Usage: bench/postscript_compare.sh BUILD_DIR [ROUNDS] (best a Release
# build: cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$(cd "${1:?usage: postscript_compare.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}
pages=100
for tool in gs groff /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/kivosend" "$work/"
printf 'PhoneNumber 555 0100\nFont 24\nTopLine 7\n' > "$work/kivo.cfg"

# The document: paragraphs of ms text, cut to exactly $pages pages by
# groff's own page count (a paragraph a line of 60 words).
/usr/bin/python3 - > "$work/doc.ms" <<'PY'
words = ("invoice amount payable within thirty days of the date shown above together "
         "with any charges agreed in writing between the parties").split()
print(".LP")
for p in range(1700):
    print(" ".join(words[(p + k) % len(words)] for k in range(60)))
    print(".PP")
PY
groff -Tps -P-pa4 -ms -o"1-$pages" "$work/doc.ms" > "$work/doc.ps"
made=$(grep -c '^%%Page:' "$work/doc.ps")
[ "$made" -eq "$pages" ] || { echo "groff made $made pages, not $pages"; exit 1; }

kivosend_run() {
  rm -f "$work"/*.fax
  timed_run kivosend ./kivosend -c -2 doc.ps
  [ "$(ls "$work"/*.fax | wc -l)" -eq "$pages" ] || { echo "kivosend did not write $pages pages"; exit 1; }
}
gs_run() { timed_run gs gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg3 -r204x196 -sOutputFile=gs.tif doc.ps; }

echo "load before: $(uptime)"
for round in $(seq "$rounds"); do
  echo "round $round:"
  if [ $((round % 2)) -eq 1 ]; then kivosend_run; gs_run; else gs_run; kivosend_run; fi
done
k=$(median "$work/kivosend.walls"); g=$(median "$work/gs.walls")
awk -v n="$pages" -v r="$rounds" -v k="$k" -v g="$g" \
  'BEGIN { printf "medians of %d rounds, %d PostScript pages: kivosend %5.2f s  gs %5.2f s  ratio %.2f\n", r, n, k, g, k / g }'
echo "load after: $(uptime)"
