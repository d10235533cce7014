#!/usr/bin/env bash
# Builds the libFuzzer target of the readers of a program's bytes to the web
# API and of webhook addresses (the Authorization header, scope lists, a
# key's record, webhook URLs) with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a short time. By hand, for
# longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/api_input_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target api_input_fuzz "$src/tests/fuzz/api_input_fuzz.cpp" "$src/service/api_keys.cpp" \
  "$src/service/json_fields.cpp" "$src/service/log_line.cpp" "$src/service/peer.cpp" \
  "$src/settings/webhook_url.cpp" "$src/web/api_key_access.cpp" -lcrypto \
  -- "$src"/service/api_keys.h "$src"/queue/api_key_store.h "$src"/settings/webhook_url.h \
  "$src"/web/api_key_access.h
fuzz_run api_input_fuzz 10 512
