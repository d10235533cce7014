// The characters the page fonts lack (beyond code page 437: Polish, Czech,
// Greek, Cyrillic letters, the euro sign, typographic quotes and dashes),
// drawn from a Unicode monospace font through FreeType into the text's own
// character cells, so that columns and line breaks stay those of the page
// fonts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo {

// Debian's DejaVu Sans Mono Bold (fonts-dejavu-core); KIVO_TEXT_FONT
// names another font file (an empty value: none).
std::string fallback_font_path();

// A character drawn in a cell: cell_w x cell_h pels, row by row, 1 = ink.
struct CellGlyph {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> ink;
};

// The glyph of `c` in a cell of cell_w x cell_h square pels, with its
// baseline where text of that cell size sits; null when the font is
// missing or lacks the character. Glyphs are kept once drawn; safe to call
// from several threads.
const CellGlyph* fallback_glyph(char32_t c, int cell_w, int cell_h);

// Whether the font could be opened (tried once, on the first call).
bool fallback_font_available();

}  // namespace kivo
