# kivosend with no argument: the send screen, headless with scripted keys.
# A file picked in a sub-directory with font 24 and no pause gives the same
# page files, in that sub-directory, as a command-line conversion does.
set -u
build=$1
src=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# TopLine 5 leaves the date out of the title band, so two runs draw alike.
cp "$build/kivosend" "$dir/"
sed 's/^TopLine.*/TopLine          5/' "$src/kivo.cfg" >"$dir/kivo.cfg"
clean_env() { env -u DISPLAY -u WAYLAND_DISPLAY -u KIVO_KEYS -u KIVO_SCREEN_DUMP -u SDL_VIDEODRIVER "$@"; }

mkdir -p "$dir/work/letters/old" "$dir/ref"
printf 'not this one\n' >"$dir/work/TOP.TXT"
printf 'nor this one\n' >"$dir/work/letters/ANOTE.TXT"
for i in $(seq 1 90); do echo "Line $i of the letter, long enough to fill the page."; done \
    >"$dir/work/letters/LETTER.TXT"

# Into "letters" (after ".."), second file, the number, CFont to 24, Pause to
# No, Send. The modem device does not exist: the run ends in the modem phase.
keys='Alt-D Down Enter Down Alt-N "555 1234" Alt-C Alt-C Alt-P Alt-P Alt-S'
out=$(cd "$dir/work" && clean_env KIVO_COM2="$dir/no-modem" KIVO_KEYS="$keys" \
      KIVO_SCREEN_DUMP="$dir/screen.png" timeout 120 "$dir/kivosend" </dev/null 2>&1); rc=$?
[ $rc -ne 255 ] && [ $rc -lt 100 ] || fail "screen run: status $rc: $out"
case $out in *"The file to be faxed is: "$'\t'"LETTER.TXT"*) ;; *) fail "file line: [$out]" ;; esac
case $out in *"Send fax to phone number:"$'\t'"555 1234"*) ;; *) fail "number line: [$out]" ;; esac
[ -e "$dir/work/LETTE001.fax" ] && fail "page files written in the start directory"

cp "$dir/work/letters/LETTER.TXT" "$dir/ref/"
(cd "$dir/ref" && clean_env "$dir/kivosend" -c -2 LETTER.TXT >/dev/null </dev/null) || fail "kivosend -c -2"
n=0
for ref in "$dir"/ref/LETTE*.fax; do
    cmp -s "$ref" "$dir/work/letters/${ref##*/}" || fail "${ref##*/} differs from kivosend -c -2"
    n=$((n + 1))
done
[ $n -ge 2 ] || fail "expected at least two page files, got $n"
[ "$(ls "$dir"/work/letters/LETTE*.fax | wc -l)" -eq $n ] || fail "page file count"

# A PDF picked with TXT is imported as from the command line.
if [ -x /usr/bin/python3 ]; then
    mkdir -p "$dir/pdf" "$dir/pdfref"
    /usr/bin/python3 "$src/tests/fixtures/documents/make_documents.py" "$dir/pdfref" || fail "no PDF made"
    cp "$dir/pdfref/letter.pdf" "$dir/pdf/"
    keys='Alt-N "555 1234" Alt-C Alt-C Alt-P Alt-P Alt-S'
    out=$(cd "$dir/pdf" && clean_env KIVO_COM2="$dir/no-modem" KIVO_KEYS="$keys" timeout 120 "$dir/kivosend" </dev/null 2>&1)
    case $out in *"letter.pdf: PDF, total pages 2"*) ;; *) fail "screen PDF: [$out]" ;; esac
    (cd "$dir/pdfref" && clean_env "$dir/kivosend" -c -2 letter.pdf >/dev/null </dev/null) || fail "kivosend -c -2 letter.pdf"
    for n in 1 2; do
        cmp -s "$dir/pdfref/lette00$n.fax" "$dir/pdf/lette00$n.fax" || fail "screen PDF page $n differs from kivosend -c -2"
    done
fi

# The screen image, read by an independent decoder.
if command -v pngtopnm >/dev/null; then
    head=$(pngtopnm "$dir/screen.png" | head -c 20 | head -n 2 | tr '\n' ' ')
    [ "$head" = "P4 640 200 " ] || fail "screen image: [$head]"
fi

# Quit: status 255, nothing prepared.
out=$(cd "$dir/work" && clean_env KIVO_KEYS='Alt-D Down Enter Alt-Q' "$dir/kivosend" </dev/null 2>&1); rc=$?
[ $rc -eq 255 ] || fail "quit: status $rc"
[ -z "$out" ] || fail "quit printed [$out]"

# A key script that ends before Send quits rather than waiting.
out=$(cd "$dir/work" && clean_env KIVO_KEYS='Alt-N 5' timeout 20 "$dir/kivosend" </dev/null 2>&1); rc=$?
[ $rc -eq 255 ] || fail "ended script: status $rc"

# The window is a module of its own: without it a display is of no use,
# and kivosend says where the window comes from.
out=$(cd "$dir/work" && clean_env DISPLAY=:99 SDL_VIDEODRIVER=dummy timeout 20 "$dir/kivosend" </dev/null 2>&1); rc=$?
[ $rc -eq 255 ] || fail "no window module: status $rc: $out"
[[ $out == *"The palmtop window is not installed ("*"kivo-palmtop-window.so; Debian: the package kivo-window)"* ]] ||
  fail "no window module: $out"

# With the module beside it, the window opens; a video driver without a
# keyboard (SDL's dummy) cannot leave it waiting either.
cp "$build/kivo-palmtop-window.so" "$dir/"
out=$(cd "$dir/work" && clean_env DISPLAY=:99 SDL_VIDEODRIVER=dummy \
      LSAN_OPTIONS="suppressions=$src/tests/lsan-sdl.supp" timeout 20 "$dir/kivosend" </dev/null 2>&1); rc=$?
[ $rc -eq 255 ] || fail "dummy video driver: status $rc: $out"
[[ $out != *"palmtop"* ]] || fail "the window did not open: $out"
exit 0
