#!/usr/bin/env bash
# Builds the libFuzzer target of a SIP channel's modem taking T.38 packets
# from the network (the fax engine's T.38 receiver behind our check of the
# frames it passes on) with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a short time from a few seed
# packet streams. By hand, for longer:
#   KIVO_FUZZ_SECONDS=600 bash tests/sip_t38_modem_fuzz.sh build .
. "$2/tests/fixtures/fuzz/common.sh"
fuzz_target sip_t38_modem_fuzz "$src/tests/fuzz/sip_t38_modem_fuzz.cpp" "$src/line/class1_modem.cpp" \
  "$src/line/t38_frames.cpp" "$src/line/t38_ecm.cpp" "$src/modem/hdlc_bits.cpp" "$src/line/pty_port.cpp" \
  "$src/line/log.cpp" "$src/line/spandsp_log.cpp" -lspandsp -ltiff -- "$src/line/class1_modem.h" \
  "$src/line/t38_frames.h" "$src/line/t38_ecm.h" "$src/modem/hdlc_bits.h" "$src/line/pty_port.h"
seeds=$(mktemp -d)
trap 'rm -rf "$fuzz_corpus" "$seeds"' EXIT
# An ECM frame of 256 data bytes in four fields of V.21 HDLC data, then
# its end with a good FCS; a DIS offering ECM; the two with raw packets.
{ for i in 1 2 3 4; do printf '\x00\x00\x41'; head -c 65 /dev/zero | tr '\0' '\377'; done; printf '\x02\x00\x00'; } > "$seeds/ecm-frame"
printf '\x00\x00\x07\xff\xc0\x01\x00\x73\x2f\x20\x04\x00\x00' > "$seeds/dis"
cat "$seeds/dis" "$seeds/ecm-frame" > "$seeds/both"
printf '\x86\xc0\x01\x80\x00\x02\xff\x82\x40\x00' >> "$seeds/both"
# A DCS choosing ECM and a CFR, which start error correction, then page
# frames at V.17: one good, one ending the signal.
{ printf '\x00\x00\x07\xff\xc8\xc1\x00\x62\x1e\x20\x02\x00\x00\x00\x00\x03\xff\xc8\x21\x02\x00\x00'
  printf '\x00\x01\x05\xff\xc0\x60\x80\xaa\x02\x01\x00\x00\x01\x04\xff\xc0\x60\x01\x04\x01\x00'; } > "$seeds/ecm-block"
fuzz_run sip_t38_modem_fuzz 20 4096 "$seeds"
