// The 10 x 11 text font of the palmtop screen stand-in (code page 437).
#pragma once

#include <cstdint>

namespace kivo {

inline constexpr int palmtop_font_width = 10;
inline constexpr int palmtop_font_height = 11;

// Row r of the glyph for code c: bit 9 is the leftmost pixel of the cell.
extern const std::uint16_t palmtop_font[256][palmtop_font_height];

}  // namespace kivo
