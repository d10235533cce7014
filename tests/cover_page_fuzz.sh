#!/usr/bin/env bash
# Builds the libFuzzer target of the cover page's readers of outside bytes
# (field values from kivoq, a browser's form or a mail, and the template)
# with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and runs it
# for a short time. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/cover_page_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target cover_page_fuzz "$src/tests/fuzz/cover_page_fuzz.cpp" "$src/document/cover_page.cpp" \
  "$src/web/cover_form.cpp" \
  -- "$src"/document/cover_page.h "$src"/service/cover_options.h "$src"/web/cover_form.h
fuzz_run cover_page_fuzz 10 2048
