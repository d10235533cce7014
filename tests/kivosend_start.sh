# kivosend's start-up: the configuration is looked for beside the
# executable first, and the send screen needs the palmtop service.
set -u
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$build/kivosend" "$dir/"
fail() { echo "FAIL: $*"; exit 1; }
run() { (cd / && env -u DISPLAY -u WAYLAND_DISPLAY -u KIVO_KEYS -u KIVO_SCREEN_DUMP XDG_CONFIG_HOME="$dir/config" "$@"); }

# Without any kivo.cfg (where the machine has no system-wide one) the
# message names every place looked at.
if [ ! -e /etc/kivo/kivo.cfg ]; then
  out=$(run "$dir/kivosend" </dev/null); rc=$?
  [ $rc -eq 255 ] || fail "no kivo.cfg: status $rc"
  [ "$out" = $'\a'"The $dir/kivo.cfg configuration file not found!"$'\n'"Looked for it in:"$'\n'"  $dir/kivo.cfg"$'\n'"  $dir/config/kivo/kivo.cfg"$'\n'"  /etc/kivo/kivo.cfg" ] ||
    fail "no kivo.cfg: got [$out]"
fi

# Started through a relative path and a symbolic link, it still finds the
# file beside the real executable.
cp "$2/kivo.cfg" "$dir/"
mkdir "$dir/elsewhere" && ln -s "$dir/kivosend" "$dir/elsewhere/ks"
out=$(cd "$dir/elsewhere" && env -u DISPLAY -u WAYLAND_DISPLAY -u KIVO_KEYS -u KIVO_SCREEN_DUMP ./ks </dev/null); rc=$?
[ $rc -eq 255 ] || fail "no display: status $rc"
[ "$out" = $'This program only runs on a HP palmtop computers\nAsk the author for a parallel version for regular PCs.\nOn Linux: set DISPLAY for the send screen\'s window, give its keys in KIVO_KEYS, or run kivosend FILE NUMBER' ] \
    || fail "no display: got [$out]"

# A bad number never reaches the dial command.
out=$(run "$dir/kivosend" -n /etc/hostname '123;ATH' </dev/null); rc=$?
[ $rc -eq 255 ] || fail "bad number: status $rc"

# The start prompt: q quits with 255 in the directory it started from;
# the end of the input counts as q.
printf 'hello\n' >"$dir/note.txt"
out=$(cd "$dir" && printf 'xq' | ./kivosend note.txt 5551234); rc=$?
[ $rc -eq 255 ] || fail "q at the prompt: status $rc"
case $out in *"Press enter key to start fax! (Use 'q' to abort)"*) ;; *) fail "no prompt: [$out]" ;; esac
out=$(cd "$dir" && ./kivosend note.txt 5551234 </dev/null); rc=$?
[ $rc -eq 255 ] || fail "end of input at the prompt: status $rc"
# A line feed of piped input is Enter: the run goes on to the modem phase
# (no modem at the port here, so it ends there with status 6).
out=$(cd "$dir" && printf 'x\n' | KIVO_COM2="$dir/no-modem" ./kivosend note.txt 5551234 2>&1); rc=$?
[ $rc -eq 6 ] || fail "Enter through a pipe: status $rc [$out]"
exit 0
