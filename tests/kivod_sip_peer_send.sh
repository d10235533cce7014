# kivod sends through its SIP line to an independent far end (kivosip-peer,
# the fax engine's own T.38 and fax terminals) registered at kamailio: three
# dense fine pages arrive pel for pel over T.38 while the peer loses 5 % of
# the datagrams it sends, and over G.711 when the line has T.38 switched
# off. Both ways with error correction and T.6: over T.38 the ECM frames
# go as T.38's HDLC frames.
. "$2/tests/fixtures/kivoline/common.sh"
. "$2/tests/fixtures/kivod/common.sh"
. "$2/tests/fixtures/sip/kivod.sh"
dense_letter_file

# send NAME CODING SIP-LINES...: kivod with those settings sends the letter
# to a receiving peer (further peer options in peer_options); the job is
# delivered in one call, trained as CODING says ("with ECM, T.6"), and the
# peer keeps each page as kivod sent it.
send() {
  local name=$1 coding=$2
  shift 2
  sip_config "$@"
  start_sip_kivod
  start_peer "$name" --user 200 --receive "$tmp/$name.tif" "${peer_options[@]}"
  local job
  job=$("$kivoq" send -2 "$tmp/letter.txt" 200) || fail "$name: kivoq send"
  timeout 280 "$kivoq" wait "$job" > /dev/null || fail "$name: the job: $("$kivoq" show "$job")"
  "$kivoq" show "$job" > "$tmp/$name-show.out"
  grep -Eq "on $links/sip[01], from page 1, 3 pages confirmed, delivered" "$tmp/$name-show.out" ||
    fail "$name: not delivered in one call: $(cat "$tmp/$name-show.out")"
  wait "$peer_pid" || fail "$name: the peer failed: $(cat "$tmp/$name.out")"
  grep -q "^result: pages 3, code 0 (OK)" "$tmp/$name.out" || fail "$name: the peer: $(cat "$tmp/$name.out")"
  local pages=$KIVO_STATE/jobs/$job
  same_pages "$tmp/$name.tif" "$pages/p001.fax" "$pages/p002.fax" "$pages/p003.fax"
  grep -Eq "port $links/sip[01] job $job: connected to .* $coding$" "$tmp/kivod.log" ||
    fail "$name: not sent $coding: $(grep 'connected to' "$tmp/kivod.log")"
  stop_kivod
  echo "$name: $(cat "$tmp/$name.out")"
}

peer_options=(--ecm --loss 5 --seed 7)
send t38 "with ECM, T.6"
grep -q "media T.38" "$tmp/t38.out" || fail "t38: the call did not go as T.38"
grep -q "dropped [1-9]" "$tmp/t38.log" || fail "t38: the peer dropped no datagram"
grep -Eq "port $links/sip[01]: SIP channel in a call over T.38$" "$tmp/kivod.log" ||
  fail "t38: no channel over T.38: $(grep 'SIP channel' "$tmp/kivod.log")"

# G.711 both ways: the line offers no T.38 and the peer would refuse it.
peer_options=(--ecm --t38 refuse)
send g711 "with ECM, T.6" "SipT38 no"
grep -q "media G.711" "$tmp/g711.out" || fail "g711: the call did not go as G.711"
grep -Eq "port $links/sip[01]: SIP channel in a call over G.711$" "$tmp/kivod.log" ||
  fail "g711: no channel over G.711: $(grep 'SIP channel' "$tmp/kivod.log")"
echo PASS
