# Files the programs write never cost the user data: a link at an output name
# is replaced or refused, never written through; an output that is an input
# (by identity) is refused; a full disk leaves the old file whole and no
# partial one; inputs that are no plain files, or far too large, are refused.
# Every case checks that inputs and link targets are unchanged, that no
# temporary or partial file is left, and the exit status.
set -u
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir "$dir/bin"
cp "$build/kivosend" "$build/kivorec" "$dir/bin/"
# No title line: pages then hold no date, and the same text gives the same
# page file whenever it is made.
printf 'Font 16\nTopLine 0\n' >"$dir/bin/kivo.cfg"
ks="$dir/bin/kivosend"
kr="$dir/bin/kivorec"

# A letter of one page and a page file of it, made once.
mkdir "$dir/make"
printf 'A letter\n\twith a tab\n' >"$dir/make/letter.txt"
(cd "$dir/make" && "$ks" -c letter.txt </dev/null >/dev/null) || fail "cannot make a page file"
page=$dir/make/lette001.fax

# Runs a program in the case's directory with a time limit (a program that
# reads a FIFO for ever must not hang the test); sets status and out.
run() {
  status=0
  out=$(cd "$work" && timeout 60 "$@" </dev/null 2>&1) || status=$?
}
sum() { sha256sum <"$1" | cut -d' ' -f1; }
# The directory holds exactly these names (hidden temporary files included).
only() {
  local have want
  have=$(cd "$work" && ls -A | LC_ALL=C sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ')
  [ "$have" = "$want" ] || fail "$case: the directory holds [$have], not [$want]"
}
expect() {  # status text
  [ "$status" -eq "$1" ] || fail "$case: exit status $status, not $1: $out"
  case $out in *"$2"*) ;; *) fail "$case: no [$2] in: $out" ;; esac
}
new_case() {
  case=$1
  work=$dir/cases/$case
  mkdir -p "$work"
  cp "$dir/make/letter.txt" "$work/"
  cp "$page" "$work/b.fxr"
  letter_sum=$(sum "$work/letter.txt")
  raw_sum=$(sum "$work/b.fxr")
}
inputs_kept() {
  [ "$(sum "$work/letter.txt")" = "$letter_sum" ] || fail "$case: letter.txt changed"
  [ "$(sum "$work/b.fxr")" = "$raw_sum" ] || fail "$case: b.fxr changed"
}

new_case kivosend-link-to-input
ln -s letter.txt "$work/lette001.fax"
run "$ks" -c letter.txt
expect 255 "would overwrite lette001.fax"
inputs_kept
[ "$(readlink "$work/lette001.fax")" = letter.txt ] || fail "$case: the link was changed"
only b.fxr letter.txt lette001.fax

new_case kivosend-link-elsewhere
echo "precious" >"$dir/cases/victim.dat"
ln -s ../victim.dat "$work/lette001.fax"
run "$ks" -c letter.txt
expect 0 "Written to file: lette001.fax"
[ "$(cat "$dir/cases/victim.dat")" = precious ] || fail "$case: the link's target was written"
[ -f "$work/lette001.fax" ] && [ ! -L "$work/lette001.fax" ] || fail "$case: the link is still there"
cmp -s "$work/lette001.fax" "$page" || fail "$case: the page file is not the letter's page"
inputs_kept
only b.fxr letter.txt lette001.fax

new_case kivorec-link-to-input
ln -s b.fxr "$work/b.pcx"
run "$kr" -c b.fxr
expect 255 "Not decoded: b.pcx would replace its own raw page file"
inputs_kept
only b.fxr b.pcx letter.txt

new_case kivorec-hard-link-to-input
ln "$work/b.fxr" "$work/b.fax"
run "$kr" -c -f b.fxr
expect 255 "Not decoded: b.fax would replace its own raw page file"
inputs_kept
only b.fax b.fxr letter.txt

new_case kivorec-link-elsewhere
echo "precious" >"$dir/cases/victim2.dat"
ln -s ../victim2.dat "$work/b.pcx"
run "$kr" -c b.fxr
expect 1 "Written to b.pcx"
[ "$(cat "$dir/cases/victim2.dat")" = precious ] || fail "$case: the link's target was written"
[ ! -L "$work/b.pcx" ] || fail "$case: the link is still there"
inputs_kept
only b.fxr b.pcx letter.txt

new_case kivosend-directory-at-output
mkdir "$work/lette001.fax"
run "$ks" -c letter.txt
expect 255 "Can not write file lette001.fax to disk"
[ -d "$work/lette001.fax" ] || fail "$case: the directory is gone"
inputs_kept
only b.fxr letter.txt lette001.fax

new_case kivorec-directory-at-output
mkdir "$work/b.pcx"
run "$kr" -c b.fxr
expect 255 "Can not create b.pcx"
inputs_kept
only b.fxr b.pcx letter.txt

new_case kivosend-fifo-input
mkfifo "$work/fifo.txt"
run "$ks" -c fifo.txt
expect 255 $'\afifo.txt is not a regular file'
only b.fxr fifo.txt letter.txt

new_case kivorec-fifo-input
mkfifo "$work/fifo.fxr"
run "$kr" -c fifo.fxr
expect 255 $'\afifo.fxr is not a regular file'
only b.fxr fifo.fxr letter.txt

new_case kivosend-device-input
run "$ks" -c -f /dev/zero
expect 255 $'\azero is not a regular file'
only b.fxr letter.txt

new_case kivosend-oversized-page-file
truncate -s 9M "$work/big.fax"
run "$ks" -c -f big.fax
expect 255 $'\abig.fax is larger than 8 MB: too large for a fax page file'
[ "$(stat -c %s "$work/big.fax")" -eq $((9 * 1024 * 1024)) ] || fail "$case: big.fax changed"
inputs_kept
only b.fxr big.fax letter.txt

# A full disk: the letter's third page no longer fits. Pages already
# written stay; the page that failed keeps its older file whole, and no
# partial page file is left to be sent later. On a small tmpfs when this
# test may mount one, else with the file size limit (the same failed write).
new_case full-disk
for n in 1 2 3 4 5 6 7 8 9; do
  printf 'line %s\n' $(seq 1 20) >>"$work/long.txt"
  printf '\f' >>"$work/long.txt"
done
rm "$work/b.fxr" "$work/letter.txt"
for n in 1 2 3 4 5 6 7 8 9; do echo "old page $n" >"$work/long00$n.fax"; done
one_page=$( (cd "$work" && "$ks" -c long.txt </dev/null >/dev/null; stat -c %s long001.fax) )
for n in 1 2 3 4 5 6 7 8 9; do echo "old page $n" >"$work/long00$n.fax"; done
cat >"$dir/full.sh" <<SCRIPT
set -u
cd "$work"
if [ "\${1:-}" = tmpfs ]; then
  mkdir -p disk && mount -t tmpfs -o size=1M tmpfs disk || exit 99
  cp long.txt long00*.fax disk/ && cd disk || exit 99
  # Fill what is left but room for about two new pages.
  head -c \$(( \$(stat -f -c '%a*%S' . ) - 2 * ($one_page + 4096) - 4096 )) /dev/zero >filler 2>/dev/null
else
  trap '' XFSZ
  ulimit -f $(( (one_page + 1023) / 1024 - 1 ))
fi
"$ks" -c long.txt </dev/null
status=\$?
ls -A | sort | tr '\n' ' ' >"$dir/full.names"
for n in 1 2 3 4 5 6 7 8 9; do cat long00\$n.fax; echo; done >"$dir/full.pages" 2>&1
exit \$status
SCRIPT
status=99
how=tmpfs
if unshare -m true 2>/dev/null; then
  status=0
  out=$(unshare -m bash "$dir/full.sh" tmpfs 2>&1) || status=$?
fi
if [ "$status" -eq 99 ]; then
  how="file size limit"
  status=0
  out=$(bash "$dir/full.sh" 2>&1) || status=$?
fi
case="full disk ($how)"
expect 255 "Can not write file long"
# With the system's reason: the disk is full, or the file over the limit.
grep -Eq 'Can not write file long00[0-9].fax to disk: (No space left on device|File too large)$' <<<"$out" ||
  fail "$case: no reason given: $out"
failed=$(grep -o 'Can not write file long00[0-9].fax' <<<"$out" | grep -o '00[0-9]' | tr -d 0)
grep -qx "old page $failed" "$dir/full.pages" || fail "$case: the old page $failed is not whole"
grep -q '^\.' <<<"$(tr ' ' '\n' <"$dir/full.names")" && fail "$case: a temporary file was left: $(cat "$dir/full.names")"
for n in $(seq "$((failed + 1))" 9); do
  grep -qx "old page $n" "$dir/full.pages" || fail "$case: page $n after the failure was touched"
done
echo "full disk ($how): page $failed failed, its older file kept"
echo PASS
