#!/usr/bin/env bash
# Builds the libFuzzer target of the SIP line's session descriptions (a far
# end's offers and answers, read through libre's SDP module) with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a short
# time from a few seed descriptions. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/sip_sdp_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target sip_sdp_fuzz "$src/tests/fuzz/sip_sdp_fuzz.cpp" "$src/sip/sdp_offer_answer.cpp" -isystem /usr/include/re -lre \
  -- "$src/sip/sdp_offer_answer.h"
seeds=$(mktemp -d)
trap 'rm -rf "$fuzz_corpus" "$seeds"' EXIT
head=$'v=0\r\no=far 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n'
printf '%s' "$head"$'m=audio 5004 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n' > "$seeds/audio"
printf '%s' "$head"$'m=image 5006 udptl t38\r\na=T38FaxVersion:1\r\na=T38FaxMaxDatagram:320\r\na=T38FaxUdpEC:t38UDPRedundancy\r\na=T38FaxFillBitRemoval\r\n' > "$seeds/image"
printf '%s' "$head"$'m=audio 5004 RTP/AVP 96\r\na=rtpmap:96 PCMA/8000\r\nm=image 0 udptl t38\r\nc=IN IP6 ::1\r\n' > "$seeds/both"
fuzz_run sip_sdp_fuzz 20 4096 "$seeds"
