# Configuring a build folder gives it the default kivo.cfg once; configuring
# it again (as tools/demo does) keeps the file the user saved there.
set -u
src=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
configure() {
  cmake -S "$src" -B "$dir/build" -DKIVO_TESTS=OFF -DKIVO_BENCH=OFF >"$dir/cmake.log" 2>&1 ||
    { cat "$dir/cmake.log"; fail "configure"; }
}

configure
cmp -s "$src/kivo.cfg" "$dir/build/kivo.cfg" || fail "a new build folder lacks the default kivo.cfg"
printf 'CommPort 7\n# saved by kivocfg\n' >"$dir/build/kivo.cfg"
cp "$dir/build/kivo.cfg" "$dir/saved.cfg"
configure
cmp -s "$dir/saved.cfg" "$dir/build/kivo.cfg" || fail "configuring again replaced the saved kivo.cfg"
rm "$dir/build/kivo.cfg"
configure
cmp -s "$src/kivo.cfg" "$dir/build/kivo.cfg" || fail "a removed kivo.cfg is not given back"
echo "ok"
