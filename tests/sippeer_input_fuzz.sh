# Fuzz test: kivosip-peer's readers of the far end's bytes (its session
# descriptions and its RTP datagrams). Builds the libFuzzer target with
# clang (AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a
# short time from a few seeds. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/sippeer_input_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target sippeer_input_fuzz "$src/tests/fuzz/sippeer_input_fuzz.cpp" "$src/sippeer/session_description.cpp" \
  "$src/sippeer/rtp_payload.cpp" -- "$src/sippeer/session_description.h" "$src/sippeer/rtp_payload.h"
seeds=$(mktemp -d)
trap 'rm -rf "$fuzz_corpus" "$seeds"' EXIT
# An offer of audio and T.38; an answer refusing T.38; an RTP datagram
# with a source, an extension and padding.
printf 'v=0\r\nc=IN IP4 10.0.0.1\r\nm=audio 4000 RTP/AVP 8 0\r\nm=image 4002 udptl t38\r\na=T38FaxMaxDatagram:400\r\n' \
  > "$seeds/offer"
printf 'v=0\nc=IN IP4 1.2.3.4\nm=image 0 udptl t38\nm=audio 5000 RTP/AVP 0\n' > "$seeds/answer"
printf '\xb1\x08\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x09\x09\x09\x09\x00\x00\x00\x01\x05\x05\x05\x05\xaa\x00\x00\x00\x04' \
  > "$seeds/rtp"
fuzz_run sippeer_input_fuzz 20 2048 "$seeds"
