#!/usr/bin/env bash
# Builds the libFuzzer target of kivorec's decoder and output writers with
# clang (AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a
# short time from the seed pages. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/receive_fuzz.sh build .
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
seconds=${KIVO_FUZZ_SECONDS:-20}
cxx=${KIVO_FUZZ_CXX:-clang++-14}
command -v "$cxx" >/dev/null || { echo "FAIL: $cxx not found (tools/setup-debian installs it)" >&2; exit 1; }

out=$build/fuzz
mkdir -p "$out"
fuzzer=$out/receive_decode_fuzz
sources=("$src/tests/fuzz/receive_decode_fuzz.cpp" "$src/coding/mh_decoder.cpp" "$src/coding/mr_decoder.cpp"
         "$src/coding/mr_encoder.cpp" "$src/coding/wire_coder.cpp" "$src/coding/t6_encoder.cpp"
         "$src/coding/t6_decoder.cpp"
         "$src/receive/page_output.cpp" "$src/coding/mh.cpp" "$src/platform/output_file.cpp")
stale=0
[ -x "$fuzzer" ] || stale=1
for s in "${sources[@]}" "$src"/receive/*.h "$src"/coding/*.h "$src"/platform/output_file.h; do
  [ "$s" -nt "$fuzzer" ] && stale=1
done
if [ "$stale" -eq 1 ]; then
  "$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Wall -Wextra -Werror -I"$src" "${sources[@]}" -o "$fuzzer"
fi

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cd "$out"
"$fuzzer" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  "$corpus" "$src/tests/fixtures/receive/fuzz" 2>&1 | tail -15
