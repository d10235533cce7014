# The manual pages as the build makes them: each opens with man -l without
# a warning from the formatter, holds the sections a user looks for, and
# documents every option its program's usage text names; each usage text
# points to its page.
set -euo pipefail
build=$1
fail() { echo "FAIL: $*"; exit 1; }
command -v man > /dev/null || fail "missing: man (man-db)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export LC_ALL=C MANWIDTH=80

usage() {
  case $1 in
    kivosend) "$build/kivosend" -x ;;
    kivorec) "$build/kivorec" -x < /dev/null | grep -v '^Unknown option' ;;
    kivocfg) "$build/kivocfg" --help ;;
    kivoline) "$build/line/kivoline" --help ;;
    kivod) "$build/kivod" -h ;;
    kivoq) "$build/kivoq" --help ;;
    kivo-mail2fax) "$build/kivo-mail2fax" -h ;;
  esac 2>&1 || true
}

for page in kivosend kivorec kivocfg kivoline kivod kivoq kivo-mail2fax; do
  src=$build/man/$page.1.gz
  [ -f "$src" ] || fail "$src was not built"
  man --warnings -l "$src" > "$tmp/$page.txt" 2> "$tmp/$page.err" || fail "man -l $src failed"
  [ ! -s "$tmp/$page.err" ] || fail "$page: $(cat "$tmp/$page.err")"
  sections="NAME SYNOPSIS DESCRIPTION OPTIONS EXIT.STATUS EXAMPLES SEE.ALSO"
  [ "$page" = kivoline ] || sections="$sections FILES ENVIRONMENT"
  for section in $sections; do
    grep -q "^$section\$" "$tmp/$page.txt" || fail "$page: no section ${section/./ }"
  done
  usage "$page" > "$tmp/$page.usage"
  grep -q "man $page\$" "$tmp/$page.usage" || fail "$page: the usage text does not point to the manual"
  for option in $(grep -oE '(^|[][ |(])--?[a-z0-9][a-z0-9-]*' "$tmp/$page.usage" | tr -d '[]|( ' | sort -u); do
    grep -qF -- "$option" "$tmp/$page.txt" || fail "$page: option $option is missing from the manual"
  done
done

# kivo.cfg(5): every key any reader takes is described there.
src=$build/man/kivo.cfg.5.gz
[ -f "$src" ] || fail "$src was not built"
man --warnings -l "$src" > "$tmp/cfg.txt" 2> "$tmp/cfg.err" || fail "man -l $src failed"
[ ! -s "$tmp/cfg.err" ] || fail "kivo.cfg: $(cat "$tmp/cfg.err")"
for section in NAME SYNOPSIS DESCRIPTION FILES EXAMPLES SEE.ALSO; do
  grep -q "^$section\$" "$tmp/cfg.txt" || fail "kivo.cfg: no section ${section/./ }"
done
for key in CommPort InitString PhoneNumber TelephoneLine DialRepeatTimes NoDelay Font LineSpace AsciiSpace Size \
           Margin TopLine WaitTime BadLinesPercent RunOfBadLines FaxPorts RetryBusy RetryNoAnswer RetryFailed \
           MaxTries MaxDials MaxPages BookEntriesPersonal BookEntriesShared MailTo MailFrom MailCommand MailGatewayUser WebListen WebPassword MetricsListen MailAllow MailUser MailProof \
           SipServer SipUser SipPassword SipChannels SipListen SipT38 SipRedundancy SipPlayout SipAllow \
           SipMediaPorts SipKeepAlive; do
  grep -qE "^       $key( |\$)" "$tmp/cfg.txt" || fail "kivo.cfg: key $key is not described"
done
grep -qE "^       MailCover( |\$)" "$tmp/cfg.txt" || fail "kivo.cfg: key MailCover is not described"

# kivosip(8): the sections, and its options (from its usage text where the
# program is built).
src=$build/man/kivosip.8.gz
[ -f "$src" ] || fail "$src was not built"
man --warnings -l "$src" > "$tmp/sip.txt" 2> "$tmp/sip.err" || fail "man -l $src failed"
[ ! -s "$tmp/sip.err" ] || fail "kivosip: $(cat "$tmp/sip.err")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES EXIT.STATUS EXAMPLES SEE.ALSO; do
  grep -q "^$section\$" "$tmp/sip.txt" || fail "kivosip: no section ${section/./ }"
done
options="-c --links"
if [ -x "$build/kivosip" ]; then
  options=$({ "$build/kivosip" --help 2>&1 || true; } | grep -oE '(^|[][ |(])--?[a-z0-9][a-z0-9-]*' |
    tr -d '[]|( ' | sort -u)
fi
for option in $options; do
  grep -qF -- "$option" "$tmp/sip.txt" || fail "kivosip: option $option is missing from the manual"
done
echo PASS
