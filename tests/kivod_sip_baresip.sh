# kivod's SIP line calls a SIP phone that is no fax machine: baresip,
# registered at kamailio, answers at once with G.711 only (no T.38 module)
# and plays the sound of a fax machine answering (answer tone, then a DIS
# frame). kivosip hears the tone and offers T.38, baresip refuses it, and the
# call goes on over G.711: the sending modem hears the DIS and sends its
# first frames. Nothing answers those, so the call fails; the job is tried
# again by the queue's rules and is given up after its tries, with no call
# left hanging.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
. "$2/tests/fixtures/sip/kivod.sh"
command -v baresip >/dev/null || { echo "missing: baresip (run tools/setup-debian)"; exit 1; }
python3 "$source_dir/tests/fixtures/sip/fax_answer_wav.py" "$tmp/answer.wav"

# baresip in a home of its own: G.711 only, sound from the file and to
# nowhere, no video, answering every call at once.
home=$tmp/baresip-home
mkdir -p "$home/.baresip"
cat > "$home/.baresip/config" <<CONFIG
sip_listen 127.0.0.1:0
net_interface 127.0.0.1
module_path /usr/lib/baresip/modules
module g711.so
module aufile.so
module_app account.so
audio_source aufile,$tmp/answer.wav
audio_player aufile,$tmp/heard.wav
audio_alert aufile,/dev/null
CONFIG
echo "<sip:400@$server>;regint=60;answermode=auto;audio_codecs=PCMU,PCMA;mediaenc=;medianat=" > "$home/.baresip/accounts"
HOME=$home timeout -k 5 200 baresip -f "$home/.baresip" < /dev/null > "$tmp/baresip.log" 2>&1 &
peer_pids+=($!)
for _ in $(seq 50); do grep -q "400@.* 200 OK" "$tmp/baresip.log" && break; sleep 0.1; done
grep -q "400@.* 200 OK" "$tmp/baresip.log" || fail "baresip did not register: $(cat "$tmp/baresip.log")"

# kivosip with its modem's commands and answers in the log.
mv "$tmp/kivosip" "$tmp/kivosip-real"
printf '#!/bin/sh\nexec "%s" -v "$@"\n' "$tmp/kivosip-real" > "$tmp/kivosip"
chmod +x "$tmp/kivosip"
sip_config "RetryFailed 5" "MaxDials 2"
start_sip_kivod
job=$("$kivoq" send "$source_dir/tests/fixtures/kivoline/page.txt" 400) || fail "kivoq send"
# kivoq wait's status tells the job failed; the job's record tells how.
timeout 150 "$kivoq" wait "$job" > /dev/null || true
"$kivoq" show "$job" > "$tmp/show.out"
grep -q "^$job 400 failed 0/1 pages, .* 2 dials" "$tmp/show.out" || fail "the job did not end failed: $(cat "$tmp/show.out")"
for attempt in 1 2; do
  grep -q "attempt $attempt: .* on $links/sip[01], from page 1, 0 pages confirmed, failed" "$tmp/show.out" ||
    fail "attempt $attempt: $(cat "$tmp/show.out")"
done
log=$(grep -v -e ' <- ' -e ' -> ' "$tmp/kivod.log")
grep -q "got re-INVITE" "$tmp/baresip.log" || fail "baresip was offered no T.38: $(cat "$tmp/baresip.log")"
for line in "kivosip: sip[01]: offering T\.38" "kivosip: sip[01]: .*the fax goes on as G\.711" \
  "port $links/sip[01]: SIP channel in a call over G\.711" "job $job: connected to \"\" at [0-9]+ bit/s"; do
  [ "$(grep -Ec "$line" <<< "$log")" -eq 2 ] || fail "not once per call: $line: $log"
done
! grep -q "over T\.38" <<< "$log" || fail "a channel went to T.38: $log"
grep -Eq "kivosip: sip[01] <- AT\+FTH=3" "$tmp/kivod.log" || fail "the modem sent no frame"
[ "$(grep -c "SIP registered, confirmed [0-9:]*; channel idle" <("$kivoq" status))" -eq 2 ] || fail "a channel not idle: $("$kivoq" status)"
stop_kivod
echo PASS
