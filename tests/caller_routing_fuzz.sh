#!/usr/bin/env bash
# Builds the libFuzzer target of the modem's caller information lines and
# the Route rules' reader and matcher with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for a short time. By hand, for
# longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/caller_routing_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target caller_routing_fuzz "$src/tests/fuzz/caller_routing_fuzz.cpp" "$src/receive/caller_id.cpp" \
  "$src/settings/route_rules.cpp" "$src/settings/setting_lines.cpp" "$src/settings/webhook_url.cpp" \
  -- "$src"/receive/caller_id.h "$src"/settings/route_rules.h "$src"/settings/setting_lines.h \
  "$src"/settings/webhook_url.h
fuzz_run caller_routing_fuzz 10 4096
