#!/usr/bin/env bash
# Builds the libFuzzer target of the SIP line's readers of media from the
# network (UDPTL, T.38 packets' image data, the audio playout buffer) with
# clang (AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a
# short time from a few seed datagrams. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/sip_media_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target sip_media_fuzz "$src/tests/fuzz/sip_media_fuzz.cpp" "$src/sip/udptl.cpp" "$src/sip/ifp_image_order.cpp" \
  "$src/sip/playout_buffer.cpp" -- "$src/sip/udptl.h" "$src/sip/ifp_image_order.h" "$src/sip/playout_buffer.h"
seeds=$(mktemp -d)
trap 'rm -rf "$fuzz_corpus" "$seeds"' EXIT
# A datagram with two copies; one with parity data; two in a stream; a
# datagram carrying non-ECM image data.
printf '\x00\x09\x02\x01\x02\x00\x02\x01\x03\x02\x04\x05' > "$seeds/redundancy"
printf '\x00\x09\x01\x01\x80\x01\x03\x01\x02\x07\x07' > "$seeds/parity"
printf '\x06\x00\x01\x01\x01\x00\x00\x07\x00\x02\x01\x02\x00\x01\x01\x01' > "$seeds/stream"
printf '\x00\x05\x08\xd0\x01\xe0\x00\x02\x01\x80\x3c\x00\x00' > "$seeds/image"
fuzz_run sip_media_fuzz 20 1024 "$seeds"
