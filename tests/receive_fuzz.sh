#!/usr/bin/env bash
# Builds the libFuzzer target of kivorec's decoder and output writers with
# clang (AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a
# short time from the seed pages. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/receive_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target receive_decode_fuzz "$src/tests/fuzz/receive_decode_fuzz.cpp" "$src/coding/mh_decoder.cpp" \
  "$src/coding/mr_decoder.cpp" "$src/coding/mr_encoder.cpp" "$src/coding/wire_coder.cpp" "$src/coding/t6_encoder.cpp" \
  "$src/coding/t6_decoder.cpp" "$src/receive/page_output.cpp" "$src/coding/mh.cpp" "$src/platform/output_file.cpp" \
  -- "$src"/receive/*.h "$src"/coding/*.h "$src"/platform/output_file.h
fuzz_run receive_decode_fuzz 20 8192 "$src/tests/fixtures/receive/fuzz"
