# The resolution a job's pages are made at, through kivoq and a kivod whose
# only port has no modem (no call is made): automatic is standard for plain
# text and fine for a picture, -1 forces standard and -2 fine.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
make_config
start_kivod -l "$tmp/no-modem"
printf 'Dear reader,\n\nthe figures follow.\n' > "$tmp/letter.txt"
pbmtext -builtin fixed "Figure 1" > "$tmp/figure.pbm" 2>/dev/null
while read -r options documents expected; do
  [ "$options" = - ] && options=
  paths=()
  for d in ${documents//,/ }; do paths+=("$tmp/$d"); done
  # shellcheck disable=SC2086
  job=$("$kivoq" send $options "${paths[@]}" 5550100 2>> "$tmp/kivoq.log") || fail "kivoq send $options $documents"
  got=$("$kivoq" show "$job" | sed -n 2p)
  [ "$got" = "  $expected resolution" ] || fail "$options $documents: [$got], not $expected"
done << 'TABLE'
-  letter.txt             standard
-  figure.pbm             fine
-  letter.txt,figure.pbm  fine
-1 figure.pbm             standard
-2 letter.txt             fine
TABLE
stop_kivod
echo PASS
