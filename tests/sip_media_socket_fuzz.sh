#!/usr/bin/env bash
# Builds the libFuzzer target of the SIP line's media sockets' reader of
# datagrams (RTP headers decoded by libre, UDPTL handed on as it came) with
# clang (AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a
# short time from a few seed datagrams. libre's headers are taken as the
# system's, as in the build, so that their own warnings are not ours. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/sip_media_socket_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target sip_media_socket_fuzz "$src/tests/fuzz/sip_media_socket_fuzz.cpp" "$src/sip/media_socket.cpp" \
  -- "$src/sip/media_socket.h" -- $(pkg-config --cflags-only-I libre | sed 's/-I/-isystem /g') $(pkg-config --libs libre)
seeds=$(mktemp -d)
trap 'rm -rf "$fuzz_corpus" "$seeds"' EXIT
# An A-law frame (cut short); one with two contributing sources; one with
# a header extension; a UDPTL datagram.
{ printf '\x80\x08\x12\x34\x00\x00\x00\xa0\x01\x02\x03\x04'; head -c 40 /dev/zero | tr '\0' '\325'; } > "$seeds/frame"
{ printf '\x82\x08\x00\x01\x00\x00\x00\xa0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c'; printf '\325\325\325'; } > "$seeds/sources"
{ printf '\x90\x08\x00\x02\x00\x00\x00\xa0\x01\x02\x03\x04\xbe\xde\x00\x01\x09\x09\x09\x09'; printf '\325\325'; } > "$seeds/extension"
printf '\x00\x09\x02\x01\x02\x00\x02\x01\x03\x02\x04\x05' > "$seeds/udptl"
fuzz_run sip_media_socket_fuzz 20 2100 "$seeds"
