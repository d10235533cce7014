#!/usr/bin/env bash
# Builds the libFuzzer target of the web page's readers of browser bytes
# (form nonces and tokens, sign-in tokens, client addresses and their
# bookkeeping, the send form's time and priority, the resend form's number,
# the address book's list query, the keys of entry names and the
# Accept-Encoding header)
# with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and runs it
# for a short time. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/web_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target web_input_fuzz "$src/tests/fuzz/web_input_fuzz.cpp" "$src/web/form_token.cpp" "$src/web/password.cpp" \
  "$src/service/signin_tokens.cpp" "$src/web/connection_limits.cpp" "$src/web/login_backoff.cpp" \
  "$src/web/schedule_routes.cpp" "$src/send/command_line.cpp" \
  "$src/web/inbox_index.cpp" "$src/service/received_fax.cpp" "$src/service/json_fields.cpp" \
  "$src/platform/output_file.cpp" \
  "$src/web/book_query.cpp" "$src/queue/address_book_store.cpp" "$src/web/assets.cpp" \
  -lcrypto -lcrypt -licuuc \
  -- "$src"/web/form_token.h "$src"/web/password.h "$src"/service/signin_tokens.h "$src"/web/connection_limits.h \
  "$src"/web/login_backoff.h "$src"/web/schedule_routes.h "$src"/web/inbox_index.h "$src"/service/received_fax.h \
  "$src"/platform/output_file.h "$src"/web/book_query.h "$src"/service/address_book.h \
  "$src"/queue/address_book_store.h "$src"/web/assets.h
fuzz_run web_input_fuzz 10 512
