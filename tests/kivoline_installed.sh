# kivo installed into a prefix of its own (cmake --install), run from there
# with no build tree in sight: the settings are found in the prefix's
# etc/kivo, a user's own file takes precedence, a missing one is reported
# with every place looked at, the manual pages open, and the installed
# kivosend faxes a letter through the installed kivoline.
. "$2/tests/fixtures/kivoline/common.sh"
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" > "$tmp/install.log" 2>&1 || fail "cmake --install failed"
for f in bin/kivosend bin/kivorec bin/kivocfg bin/kivoline etc/kivo/kivo.cfg \
         share/doc/kivo/copyright share/doc/kivo/examples/99-fax-modem.rules; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
kivoline=$prefix/bin/kivoline
for page in kivosend kivorec kivocfg kivoline; do
  MANPATH=$prefix/share/man man -w "$page" > /dev/null 2>&1 || fail "man finds no installed page $page"
done

# The programs run from a working directory of their own, with a home
# that holds no settings yet.
work=$tmp/work
mkdir -p "$work" "$tmp/home"
run() { (cd "$work" && env -u XDG_CONFIG_HOME HOME="$tmp/home" "$@" < /dev/null); }

# Fifty short lines: two pages with the 16-dot font of the default
# settings, one page with the 24-dot font at fine resolution.
for i in $(seq 50); do echo "line $i"; done > "$work/lines.txt"
run "$prefix/bin/kivosend" -c lines.txt > "$tmp/convert.log" 2>&1 || fail "kivosend -c with the installed settings"
[ -f "$work/lines001.fax" ] && [ -f "$work/lines002.fax" ] || fail "the installed settings gave no two pages"
rm -f "$work"/lines*.fax
mkdir -p "$tmp/home/.config/kivo"
echo "Font 24" > "$tmp/home/.config/kivo/kivo.cfg"
run "$prefix/bin/kivosend" -c lines.txt > "$tmp/convert.log" 2>&1 || fail "kivosend -c with the user's settings"
[ -f "$work/lines001.fax" ] && [ ! -f "$work/lines002.fax" ] || fail "the user's kivo.cfg was not taken"
rm -rf "$tmp/home/.config" "$work"/lines*.fax

# Without any settings (a machine with a system-wide kivo.cfg cannot show it).
if [ ! -e /etc/kivo/kivo.cfg ]; then
  mv "$prefix/etc/kivo/kivo.cfg" "$tmp/kivo.cfg.aside"
  status=0
  run "$prefix/bin/kivosend" -c lines.txt > "$tmp/missing.log" 2>&1 || status=$?
  [ "$status" -eq 255 ] || fail "no settings: exit status $status"
  printf '\aThe %s configuration file not found!\nLooked for it in:\n  %s\n  %s\n  %s\n  %s\n' \
    "$prefix/bin/kivo.cfg" "$prefix/bin/kivo.cfg" "$tmp/home/.config/kivo/kivo.cfg" \
    "$prefix/etc/kivo/kivo.cfg" /etc/kivo/kivo.cfg > "$tmp/missing.want"
  cmp -s "$tmp/missing.log" "$tmp/missing.want" ||
    fail "not-found message: $(cat -A "$tmp/missing.log")"
  mv "$tmp/kivo.cfg.aside" "$prefix/etc/kivo/kivo.cfg"
fi

{ cat "$source_dir/tests/fixtures/kivoline/page.txt"; printf '\fSecond page\n'; } > "$work/letter.txt"
start_kivoline "$tmp/modem" --receive "$tmp/received.tif" --link "$tmp/modem"
status=0
run env KIVO_COM2="$tmp/modem" timeout 140 "$prefix/bin/kivosend" -n letter.txt 5551234 > "$tmp/kivosend.log" 2>&1 ||
  status=$?
wait_kivoline
[ "$status" -eq 0 ] || fail "installed kivosend: exit status $status"
[ "$kivoline_status" -eq 0 ] || fail "installed kivoline: exit status $kivoline_status"
same_pages "$tmp/received.tif" "$work/lette001.fax" "$work/lette002.fax"
echo PASS
