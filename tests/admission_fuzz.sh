#!/usr/bin/env bash
# Builds the libFuzzer target of kivod's admission (a kept submission's
# frames and the bookkeeping of asks and ends) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs it for a short time. By hand,
# for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/admission_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target admission_fuzz "$src/tests/fuzz/admission_fuzz.cpp" "$src/service/admission.cpp" \
  "$src/service/protocol.cpp" -- "$src"/service/admission.h "$src"/service/protocol.h
fuzz_run admission_fuzz 10 4096
