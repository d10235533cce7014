// Modified Huffman (T.4 one-dimensional) coding: the code tables, the run
// table of a byte, and the bit writer that turns codes into page-file bytes.
// Bytes are produced in line order: the first bit sent is bit 0 of a byte.
// Shared by kivosend (page files) and kivorec (its MH output).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "coding/page_geometry.h"

namespace kivo {

// One T.4 code: `code` holds its bits with the first bit to send in bit 0.
struct MhCode {
    std::uint16_t code;
    std::uint8_t bits;
};

// Turns a code as T.4 writes it (first bit sent on the left) into line
// order: the first bit in bit 0.
consteval MhCode t4_code(const char* written) {
    std::uint16_t code = 0;
    std::uint8_t bits = 0;
    for (; written[bits] != '\0'; ++bits)
        if (written[bits] == '1') code = static_cast<std::uint16_t>(code | (1u << bits));
    return MhCode{code, bits};
}

// Terminating codes for runs 0..63, indexed by run length.
extern const std::array<MhCode, 64> mh_white_terminating;
extern const std::array<MhCode, 64> mh_black_terminating;
// Make-up codes for runs 64..1728 in steps of 64, indexed by run / 64 - 1.
extern const std::array<MhCode, 27> mh_white_makeup;
extern const std::array<MhCode, 27> mh_black_makeup;
// The extended make-up codes, runs 1792..2560 in steps of 64, the same for
// both colours (a 1728-dot line never needs them; a decoder knows them).
extern const std::array<MhCode, 13> mh_extended_makeup;
// EOL, 000000000001, reversed into line order.
inline constexpr MhCode mh_eol_code{0x800, 12};

// The code of one run: terminating below 64, otherwise the make-up code of
// a multiple of 64 (run must then be a multiple of 64, at most 1728).
MhCode mh_white_code(int run);
MhCode mh_black_code(int run);

// The runs of the eight pixels of a byte, most significant bit first: each
// entry is colour in bit 7 (1 black) and length 1..8 in the low four bits;
// a zero entry ends the list when there are fewer than eight runs.
extern const std::array<std::array<std::uint8_t, 8>, 256> byte_runs;
inline constexpr std::uint8_t run_black = 0x80;
inline constexpr std::uint8_t run_length_mask = 0x0F;

// Accumulates codes and hands whole bytes to the page file. Bytes are kept in
// `out` and written to `file` in large pieces; with no file they stay in `out`
// (used to code into memory).
struct BitWriter {
    std::uint32_t acc = 0;  // pending bits, the oldest in bit 0
    int pending = 0;        // 0..7 between calls
    std::FILE* file = nullptr;
    std::vector<std::uint8_t> out;
    bool write_failed = false;  // a write to `file` came up short
};

// Starts a new output: empties the writer and directs it at `file` (or at
// memory when `file` is null).
void mh_begin(BitWriter& w, std::FILE* file);
// Writes what is buffered to the file (nothing in memory mode). Returns
// false when any write of this output failed. Pending bits stay pending.
bool mh_flush(BitWriter& w);

// Appends the `count` (1..16) low bits of `value`, bit 0 first.
inline void mh_put_bits(BitWriter& w, std::uint32_t value, int count) {
    w.acc |= (value & ((1u << count) - 1u)) << w.pending;
    w.pending += count;
    if (w.pending < 8) return;
    do {
        w.out.push_back(static_cast<std::uint8_t>(w.acc));
        w.acc >>= 8;
        w.pending -= 8;
    } while (w.pending >= 8);
    if (w.file != nullptr && w.out.size() >= 16384) mh_flush(w);
}
inline void mh_put_code(BitWriter& w, MhCode c) { mh_put_bits(w, c.code, c.bits); }

// Zero bits up to the next byte boundary, then the bytes 00 80: fill and an
// EOL whose last bit ends a byte, so every scan line starts on the pair 00 80.
void mh_put_eol(BitWriter& w);
// `count` zero bytes of fill, appended where the output stands (not
// necessarily on a byte boundary).
void mh_put_fill(BitWriter& w, int count);
// A run of n dots (0 or more) of one colour: the make-up code of 1728 for
// each whole scan line beyond the first (only lines wider than 1728 dots
// have such runs), the make-up code of the multiple of 64, if any, then the
// terminating code of the rest. Returns the bits written.
inline int mh_put_run(BitWriter& w, int n, bool black) {
    const auto& makeup = black ? mh_black_makeup : mh_white_makeup;
    const auto& terminating = black ? mh_black_terminating : mh_white_terminating;
    int bits = 0;
    for (; n > scan_line_dots; n -= scan_line_dots) {
        const MhCode line = makeup[scan_line_dots / 64 - 1];
        mh_put_code(w, line);
        bits += line.bits;
    }
    if (n >= 64) {
        const MhCode m = makeup[static_cast<std::size_t>(n / 64 - 1)];
        mh_put_code(w, m);
        bits += m.bits;
    }
    const MhCode t = terminating[static_cast<std::size_t>(n % 64)];
    mh_put_code(w, t);
    return bits + t.bits;
}
inline void mh_white_run(BitWriter& w, int n) { mh_put_run(w, n, false); }
inline void mh_black_run(BitWriter& w, int n) { mh_put_run(w, n, true); }
// A white scan line: EOL and one white run of 1728 dots.
void mh_blank_line(BitWriter& w);

// A line held as the positions of its changing elements: the dots where the
// colour differs from the dot before (dot 0 is compared with an imaginary
// white dot), in increasing order. The one-dimensional coding here and the
// two-dimensional one (coding/mr_encoder.h) both work on them.
using ChangingElements = std::vector<int>;

// The changing elements of a packed scan line of `width` dots (dot 0 is
// bit 7 of byte 0, a set bit is black).
ChangingElements changing_elements(const std::uint8_t* row, int width);

// Appends the one-dimensional code of a `width`-dot line: its runs from a
// white run (of 0 dots when the line starts black), with no EOL in front.
// Returns the bits written.
int mh_encode_line(BitWriter& w, const ChangingElements& coding, int width);
// The same for a packed 1728-dot scan line (dot 0 = bit 7 of byte 0, set =
// black): the line as a CCITT decoder reads it without end-of-line codes.
void mh_code_scan_line(BitWriter& w, const std::uint8_t* line);
// End of page: an aligned EOL and six more EOLs (return to control). The
// output then ends on a byte boundary.
void mh_end_page(BitWriter& w);

}  // namespace kivo
