# The README's "Trying the examples" block, run as written (in a fresh home
# folder, with the programs of the build under test on PATH): it makes the
# sample letter's two page files and a two-page fax TIFF that libtiff reads.
set -u
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The indented lines after the block's introduction, up to its first
# paragraph of text; the PATH line is left out because the build under
# test need not be the clone's build/.
awk '/^### Trying the examples/ { on = 1 } on && /^    / { print; seen = 1; next } seen && /^[^ ]/ { exit }' \
  "$src/README.md" | sed 's/^    //' | grep -v '^export PATH=' >"$tmp/block.sh"
grep -q 'kivosend -c' "$tmp/block.sh" || fail "no example block found in README.md"
mkdir "$tmp/home"
(cd "$src" && HOME="$tmp/home" PATH="$build:$build/line:$PATH" bash -e "$tmp/block.sh") >"$tmp/out.txt" 2>&1 ||
  fail "the block did not run: $(tail -3 "$tmp/out.txt")"
try=$tmp/home/kivo-try
for f in letter.txt lette001.fax lette002.fax document.tif; do
  [ -s "$try/$f" ] || fail "no $f"
done
[ ! -e "$try/lette003.fax" ] || fail "the sample letter has more than two pages"
pages=$(tiffinfo "$try/document.tif" 2>/dev/null | grep -c 'Image Width: 1728')
[ "$pages" -eq 2 ] || fail "document.tif holds $pages pages of 1728 dots, not 2"
echo "ok"
