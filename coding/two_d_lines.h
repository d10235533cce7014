// The reading side of two-dimensional coding, shared by the MR decoder
// (lines between EOLs) and the T.6 decoder (lines one after the other): a
// bit reader over page data, and the decoding of one two-dimensional line
// against its reference line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding/mh_decoder.h"
#include "coding/mr_encoder.h"

namespace kivo::two_d {

// Reads page data one bit at a time; -1 once the data is used up.
struct BitReader {
    const std::vector<std::uint8_t>& data;
    bool reverse;         // bytes hold their first bit in bit 7
    std::size_t pos = 0;  // in bits
    int bit() {
        if (pos >= data.size() * 8) return -1;
        const unsigned byte = data[pos >> 3];
        const int shift = reverse ? 7 - static_cast<int>(pos & 7) : static_cast<int>(pos & 7);
        ++pos;
        return static_cast<int>((byte >> shift) & 1u);
    }
};

// What reading a code or a line came to.
enum class Read { done, eol, invalid, end };

// The state of the line being decoded into `row` (scan_line_bytes, cleared
// by the caller).
struct LineState {
    std::uint8_t* row;
    int a0 = -1;  // the imaginary white dot before the line
    bool black = false;
    int codes = 0;       // codes read so far: 0 while nothing of the line came
    std::size_t ib = 0;  // index of b1 in the reference line
};

// Decodes the modes of one line against `ref` until the line is whole
// (Read::done), or an EOL, an invalid code or the end of the data comes.
Read read_line_2d(BitReader& r, LineState& s, const ChangingElements& ref);

// Hands a line to the sink through the decoder record (scan_line, and
// run_list when d.keep_runs), counting it in d.good_lines.
void hand_over(MhDecoder& d, const std::uint8_t* row, LineSink& sink);

}  // namespace kivo::two_d
