#!/usr/bin/env bash
# Builds the libFuzzer target of kivod's message readers (the control
# socket's requests, the kept submissions of the spool, the web link's
# fields, the call children's reports, the lines' status, kivosip's event
# lines) with clang
# (AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a short time from the seed messages. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/service_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target service_request_fuzz "$src/tests/fuzz/service_request_fuzz.cpp" "$src/service/messages.cpp" \
  "$src/service/json_fields.cpp" "$src/service/protocol.cpp" "$src/service/web_uploads.cpp" \
  "$src/service/state_layout.cpp" "$src/service/page_resolution.cpp" "$src/service/child_report.cpp" \
  "$src/service/line_status.cpp" "$src/queue/job.cpp" "$src/service/address_book_json.cpp" \
  "$src/service/received_fax.cpp" "$src/platform/output_file.cpp" "$src/service/sip_events.cpp" \
  -- "$src"/service/messages.h "$src"/document/cover_page.h "$src"/service/page_resolution.h "$src"/service/json_fields.h \
  "$src"/service/protocol.h "$src"/service/web_uploads.h "$src"/service/child_report.h "$src"/service/line_status.h \
  "$src"/service/address_book_json.h "$src"/service/address_book.h "$src"/queue/address_book_store.h \
  "$src"/service/received_fax.h "$src"/platform/output_file.h "$src"/service/sip_events.h "$src"/service/line_reader.h
fuzz_run service_request_fuzz 20 4096 "$src/tests/fixtures/service/fuzz"
