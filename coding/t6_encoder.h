// T.6 (MMR) coding of a page: every line two-dimensionally against the line
// before it (an all-white line above the first), with no EOL, tag bit or
// fill between lines; the page ends with the end of facsimile block (EOFB,
// two EOLs) and zero bits up to a byte boundary. Output is in line order
// (first bit in bit 0), like all page data here.
#pragma once

#include <cstdint>

#include "coding/mh.h"
#include "coding/mr_encoder.h"

namespace kivo {

struct T6Encoder {
    ChangingElements reference;  // the line before; empty: all white
};

// Starts a page: the reference becomes an all-white line.
void t6_begin_page(T6Encoder& e);
// Appends one packed scan line of scan_line_dots dots (dot 0 = bit 7 of byte 0,
// a set bit is black). Returns the bits written.
int t6_encode_line(BitWriter& w, T6Encoder& e, const std::uint8_t* row);
// Ends the page: EOFB, then zero bits up to a byte boundary.
void t6_end_page(BitWriter& w);

}  // namespace kivo
