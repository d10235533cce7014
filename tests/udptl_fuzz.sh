#!/usr/bin/env bash
# Builds the libFuzzer target of the SIP line's UDPTL reader with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a short
# time from a few seed datagrams. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/udptl_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target udptl_fuzz "$src/tests/fuzz/udptl_fuzz.cpp" "$src/sip/udptl.cpp" -- "$src/sip/udptl.h"
seeds=$(mktemp -d)
trap 'rm -rf "$fuzz_corpus" "$seeds"' EXIT
# A datagram with two copies; one with parity data; two in a stream.
printf '\x00\x09\x02\x01\x02\x00\x02\x01\x03\x02\x04\x05' > "$seeds/redundancy"
printf '\x00\x09\x01\x01\x80\x01\x03\x01\x02\x07\x07' > "$seeds/parity"
printf '\x06\x00\x01\x01\x01\x00\x00\x07\x00\x02\x01\x02\x00\x01\x01\x01' > "$seeds/stream"
fuzz_run udptl_fuzz 20 1024 "$seeds"
