// Coding of the page's scan lines: a row of the line buffer or title band,
// blank lines and the rule, each exactly 1728 dots.
#pragma once

#include "coding/mh.h"
#include "document/layout.h"

#include <cstdint>

namespace kivo {

// Bytes per row of the line buffer and the title band (2048 pixels, the
// leftmost in bit 7 of byte 0).
inline constexpr int row_stride = 256;

// A run of n layout pixels: doubled in dots with font 16.
void mh_white_span(BitWriter& w, const PageLayout& l, int n);
void mh_black_span(BitWriter& w, const PageLayout& l, int n);

// One scan line from a 256-byte row: EOL, the left margin, the whole bytes
// of the text area, and white to the end of the line.
void encode_row(BitWriter& w, const PageLayout& l, const std::uint8_t* row);

// One whole 1728-dot scan line of 216 bytes (leftmost dot in bit 7, 1
// black), coded exactly as encode_row codes it with no margin, but found
// run by run a word at a time rather than byte by byte: the coder of
// imported pages.
void encode_scan_line(BitWriter& w, const std::uint8_t* line);

// n blank scan lines (none when n <= 0).
void code_blank_lines(BitWriter& w, int n);

// One scan line of the rule under the title band, in dots for both fonts.
void code_rule_line(BitWriter& w, const PageLayout& l);

// Appends scan lines coded by another writer (from the first line's EOL
// on, started on a byte boundary) as if they had been coded by `w`: the
// fill up to `w`'s next byte boundary, the bytes, then the bits still open.
void append_coded_lines(BitWriter& w, const BitWriter& lines);

}  // namespace kivo
