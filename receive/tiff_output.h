// A decoded page as a TIFF Class F file: 1728 dots wide, one bit per dot,
// one-dimensional MH coding (T.4), 204 dots per inch across and 98 or 196
// lines per inch, so that image viewers and fax tools open it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coding/mh_decoder.h"

namespace kivo {

// The kept lines of one page.
struct TiffPage {
    std::vector<std::uint8_t> rows;  // scan_line_bytes a line; dot 0 = bit 7, 1 = black
    int lines() const { return static_cast<int>(rows.size() / scan_line_bytes); }
};

// Appends the decoder's current line (its scan line, or its run list when
// it keeps runs for MH output).
void tiff_add_line(TiffPage& page, const MhDecoder& decoder);

// Writes the page to `name` (font_size 16: normal resolution, else fine),
// through a temporary file that replaces `name` only when complete. False
// with "name: reason" in `error` (the system's reason where it gave one).
bool tiff_write_page(const TiffPage& page, const std::string& name, int font_size, std::string& error);

}  // namespace kivo
