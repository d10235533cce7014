# Helpers the benchmark scripts share; sourced, never run.

# dense_letter PAGES: a letter full of text on stdout, 54 lines of 76
# characters a page, a different line every time so that no two scan lines
# repeat a pattern for long.
dense_letter() {
  awk -v pages="$1" 'BEGIN {
    words = "fax line page coding scan run black white modem call receiver sender training carrier frame"
    n = split(words, w, " ")
    for (p = 1; p <= pages; p++) {
      if (p > 1) printf "\f"
      for (l = 1; l <= 54; l++) {
        s = sprintf("%d.%02d", p, l)
        for (k = 0; length(s) < 70; k++) s = s " " w[(p * 7 + l * 3 + k * 4) % n + 1]
        printf "%s\n", substr(s, 1, 76)
      }
    }
  }'
}

# median FILE: the median of the numbers in FILE, one a line (nothing for
# an empty file).
median() {
  sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# timed_run NAME COMMAND...: one run in $work; its wall and CPU seconds
# (children included) and peak memory are printed and the wall time kept
# in $work/NAME.walls.
timed_run() {
  local name=$1; shift
  (cd "$work" && /usr/bin/time -f "%e %U %S %M" -o "$work/run.time" "$@" > /dev/null 2>&1)
  read -r wall user sys kb < "$work/run.time"
  echo "$wall" >> "$work/$name.walls"
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v k="$kb" \
    'BEGIN { printf "  %-22s %6.2f s wall  %5.2f s CPU  %6.1f MB\n", n, w, u + s, k / 1024 }'
}
