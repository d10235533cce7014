// Page geometry of one kivosend run: the layout settings turned into the
// values the text renderer and the row coder use for every page.
#pragma once

#include "coding/page_geometry.h"
#include "settings/config.h"

#include <cstdint>

namespace kivo {

// All fields are in layout pixels and scan lines unless named in dots. With
// font 24 a layout pixel is one dot; with font 16 it is two dots across (the
// coder doubles every run) and the fax goes at standard resolution.
struct PageLayout {
    std::int16_t font = 16;           // 16 or 24
    std::int16_t full_width = 0;      // text area width in dots, multiple of 8, <= 1728
    std::int16_t left_margin = 0;     // dots, after the clamp to the scan line
    std::int16_t width = 0;           // text area width in layout pixels
    std::int16_t height = 0;          // page height in scan lines
    std::int16_t line_space = 0;      // blank scan lines before every text line
    std::int16_t char_space = 0;      // blank layout pixels after every character cell
    std::int16_t char_pitch = 0;      // horizontal advance per character
    std::int16_t line_pitch = 0;      // vertical advance per text line
    std::int16_t lines_per_page = 0;  // text lines on one page
};

PageLayout compute_page_layout(const FaxConfig& cfg);

// Values that follow from the font alone. Font 24 lays pages out at fine
// resolution (7.7 lines/mm), font 16 at standard (3.85 lines/mm).
inline bool fine_resolution(const PageLayout& l) { return l.font == 24; }
inline int glyph_width(const PageLayout& l) { return l.font == 24 ? 12 : 8; }
inline int title_band_rows(const PageLayout& l) { return l.font == 24 ? 32 : 16; }
inline int title_text_row(const PageLayout& l) { return l.font == 24 ? 4 : 0; }
inline int band_gap_lines(const PageLayout& l) { return l.font == 24 ? 4 : 2; }
inline int rule_lines(const PageLayout& l) { return l.font == 24 ? 2 : 1; }
// The top margin in scan lines: margin_top (1/200 inch) at fine resolution,
// a quarter of it (arithmetic shift) with font 16.
int top_margin_lines(const PageLayout& l, const FaxConfig& cfg);
// The left margin in layout pixels, as the row coder uses it.
inline int margin_pixels(const PageLayout& l) { return l.font == 24 ? l.left_margin : l.left_margin >> 1; }

}  // namespace kivo
