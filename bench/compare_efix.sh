#!/usr/bin/env bash
# Prepares the same text (100 pages for kivosend) with `kivosend -c` and
# with efax's `efix -i text -o fax`, and prints the times, pages per second
# and the ratio of the times. efix lays out 66 lines a page with its own
# 8x16 font at fine resolution whatever it is told, so it makes fewer pages
# of the same text; the time for the same text is the fair comparison.
# Usage: bench/compare_efix.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: compare_efix.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
command -v efix >/dev/null || { echo "efix not installed (Debian package efax)"; exit 1; }
[ -x "$build/kivosend" ] || { echo "no $build/kivosend"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prose-like lines of 40 to 70 characters: they wrap with neither program.
make_text() {  # lines
  awk -v n="$1" 'BEGIN {
    split("the fax modem answers page of letter and quarterly report sent to you with numbers 1998, office meeting: Thursday (room 12) please confirm.", w, " ")
    seed = 12345
    for (i = 0; i < n; i++) {
      line = ""; target = 40 + i % 31
      while (length(line) < target) { seed = (seed * 1103515245 + 12345) % 2147483648; line = line w[int(seed / 65536) % 23 + 1] " " }
      print line
    }
  }'
}

seconds() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

# Runs a command `runs` times in $work and prints the best wall time.
best_time() {
  local best="" t0 t1 t
  for _ in $(seq "$runs"); do
    rm -f "$work"/*.fax "$work"/efix.*
    t0=$(seconds); (cd "$work" && "$@" >/dev/null 2>&1); t1=$(seconds)
    t=$(calc "$t1 - $t0")
    if [ -z "$best" ] || [ "$(calc "($t < $best) ? 1 : 0")" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

printf '%-34s %8s %10s\n' "100-page text" "seconds" "pages/s"
for font in 16 24; do
  if [ "$font" = 16 ]; then opt=-1; lines=45; else opt=-2; lines=56; fi
  make_text $((100 * lines)) >"$work/LETTER.TXT"
  ours=$(best_time "$build/kivosend" -c $opt LETTER.TXT)
  pages=$(ls "$work"/LETTE*.fax | wc -l)
  theirs=$(best_time efix -i text -o fax -n efix.%03d LETTER.TXT)
  efix_pages=$(ls "$work"/efix.* | wc -l)
  printf '%-34s %8.3f %10.1f\n' "kivosend -c $opt (font $font)" "$ours" "$(calc "$pages / $ours")"
  printf '%-34s %8.3f %10.1f\n' "efix -i text -o fax ($efix_pages pages)" "$theirs" "$(calc "$efix_pages / $theirs")"
  printf '%-34s %8.2f\n' "  same text: efix time / kivosend time" "$(calc "$theirs / $ours")"
done
