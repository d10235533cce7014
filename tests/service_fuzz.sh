#!/usr/bin/env bash
# Builds the libFuzzer target of kivod's message readers (the control
# socket's requests, the kept submissions of the spool, the web link's
# fields) with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs it for a short time from the seed messages. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/service_fuzz.sh build .
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
seconds=${KIVO_FUZZ_SECONDS:-20}
cxx=${KIVO_FUZZ_CXX:-clang++-14}
command -v "$cxx" >/dev/null || { echo "FAIL: $cxx not found (tools/setup-debian installs it)" >&2; exit 1; }

out=$build/fuzz
mkdir -p "$out"
fuzzer=$out/service_request_fuzz
sources=("$src/tests/fuzz/service_request_fuzz.cpp" "$src/service/messages.cpp" "$src/service/json_fields.cpp"
         "$src/service/protocol.cpp" "$src/service/web_uploads.cpp" "$src/service/state_layout.cpp")
stale=0
[ -x "$fuzzer" ] || stale=1
for s in "${sources[@]}" "$src"/service/messages.h "$src"/service/json_fields.h "$src"/service/protocol.h \
  "$src"/service/web_uploads.h; do
  [ "$s" -nt "$fuzzer" ] && stale=1
done
if [ "$stale" -eq 1 ]; then
  "$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Wall -Wextra -Werror -I"$src" "${sources[@]}" -o "$fuzzer"
fi

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cd "$out"
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  "$corpus" "$src/tests/fixtures/service/fuzz" 2>&1 | tail -15
