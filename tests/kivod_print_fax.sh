# The Fax printer: a cupsd started here on loopback (its own folders, port
# and settings) with kivo's backend and printer description. A PDF printed
# with a number becomes a kivo job of the printing user that kivoline's far
# end receives pel for pel, the pages kivod prepared; one printed without a
# number is refused in the CUPS job's state, with the reason, and nothing
# is queued.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
for tool in cupsd lpadmin lp ipptool; do
  command -v "$tool" > /dev/null || { echo "missing: $tool (run tools/setup-debian)"; exit 1; }
done
[ -x "$build/kivo-cups-backend" ] || { echo "missing: kivo-cups-backend (libcups2-dev: run tools/setup-debian)"; exit 1; }
cupsd_pid=
stop_cupsd() {
  [ -n "$cupsd_pid" ] && kill "$cupsd_pid" 2> /dev/null && wait "$cupsd_pid" 2> /dev/null
  cupsd_pid=
  cleanup_kivod
}
trap stop_cupsd EXIT

make_config
/usr/bin/python3 "$source_dir/tests/fixtures/documents/make_documents.py" "$tmp" || fail "the PDF could not be made"
start_line modem --receive "$tmp/rx-%d.tif"
start_kivod -l "$tmp/modem"

# cupsd's folders; the backend with kivoq beside it (where it looks first),
# mode 0700 as installed: a cupsd run as root runs it as root.
cups=$tmp/cups
mkdir -p "$cups/conf" "$cups/spool/tmp" "$cups/cache" "$cups/state" "$cups/bin/backend" "$cups/bin/filter"
ln -s /usr/lib/cups/daemon "$cups/bin/daemon"  # cups-exec, which starts the backend
cp "$build/kivo-cups-backend" "$cups/bin/backend/kivo"
cp "$kivoq" "$cups/bin/backend/kivoq"
chmod 0700 "$cups/bin/backend/kivo"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$cups/conf/cupsd.conf" << CONF
Listen 127.0.0.1:$port
LogLevel debug
Browsing Off
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow from 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
cat > "$cups/conf/cups-files.conf" << CONF
ServerRoot $cups/conf
ServerBin $cups/bin
DataDir /usr/share/cups
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/state
AccessLog $cups/access.log
ErrorLog $tmp/cupsd.log
PageLog $cups/page.log
FileDevice No
SetEnv KIVO_STATE $KIVO_STATE
CONF
cupsd -f -c "$cups/conf/cupsd.conf" -s "$cups/conf/cups-files.conf" >> "$tmp/cupsd.log" 2>&1 &
cupsd_pid=$!
export CUPS_SERVER=127.0.0.1:$port
for _ in $(seq 100); do lpstat -r 2>&1 | grep -q "is running" && break; sleep 0.1; done
lpstat -r 2>&1 | grep -q "is running" || fail "cupsd did not start"
lpadmin -p Fax -E -v kivo:/ -P "$source_dir/print/kivo-fax.ppd" 2> "$tmp/lpadmin.log" || fail "lpadmin"

# The state of CUPS job N: job-state, its reasons and the message.
cat > "$tmp/job.test" << 'IPP'
{
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job
  ATTR name requesting-user-name $user
  ATTR keyword requested-attributes job-state,job-state-reasons,job-printer-state-message
  DISPLAY job-state
  DISPLAY job-state-reasons
  DISPLAY job-printer-state-message
}
IPP
cups_job() { ipptool -tv -d job="$1" -d user="$(id -un)" "ipp://$CUPS_SERVER/printers/Fax" "$tmp/job.test" 2>&1; }
# Waits until CUPS job N has ended; its attributes in $state.
cups_ended() {
  for _ in $(seq 300); do
    state=$(cups_job "$1")
    grep -Eq 'job-state \(enum\) = (completed|aborted|canceled)' <<< "$state" && return 0
    sleep 0.1
  done
  fail "CUPS job $1 did not end: $state $(grep "\[Job $1\]" "$tmp/cupsd.log" | grep -v -e envp -e '^D .*Client' | tail -30)"
}

request=$(lp -d Fax -o fax-number=5551234 -o "fax-regarding='Order 42'" "$tmp/letter.pdf") || fail "lp with a number"
id=${request#request id is Fax-}
id=${id%% *}
cups_ended "$id"
grep -q 'job-state (enum) = completed' <<< "$state" || fail "printed with a number: $state"
[ "$("$kivoq" list | wc -l)" = 1 ] || fail "not one kivo job: $("$kivoq" list)"
job=$("$kivoq" list | cut -d' ' -f1)
timeout 120 "$kivoq" wait "$job" > /dev/null || fail "job $job: $("$kivoq" show "$job")"
"$kivoq" show "$job" | head -1 | grep -q "dials, $(id -un)" || fail "not the printing user's: $("$kivoq" show "$job")"
pages=("$KIVO_STATE/jobs/$job"/*.fax)
[ "${#pages[@]}" -ge 2 ] || fail "no cover and pages: ${pages[*]}"
same_pages "$tmp/rx-1.tif" "${pages[@]}"

# Without a number: refused with the reason, nothing queued.
request=$(lp -d Fax -o fax-regarding=lost "$tmp/letter.pdf") || fail "lp without a number"
id=${request#request id is Fax-}
id=${id%% *}
cups_ended "$id"
grep -q 'job-state (enum) = canceled' <<< "$state" || fail "printed without a number: $state"
grep -q 'job-printer-state-message .*no fax number' <<< "$state" || fail "no reason: $state"
[ "$("$kivoq" list | wc -l)" = 1 ] || fail "a job without a number was queued: $("$kivoq" list)"
stop_kivod
echo PASS
