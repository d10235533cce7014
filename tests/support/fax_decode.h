// Decoding page data with tools this project did not write (netpbm's g3topbm,
// libtiff's fax2tiff with netpbm's tifftopnm), so that page images are
// checked against an independent decoder rather than our own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo {

// A one-bit image: row-major, one byte per pixel, 1 = black.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    bool black(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x] != 0; }
};

struct DecodeResult {
    bool ok = false;       // the tool ran, exited 0 and gave an image
    std::string messages;  // what the tool wrote to standard error
    Bitmap image;
};

// MH page data in line order (first bit in bit 0), decoded by g3topbm.
DecodeResult decode_with_g3topbm(const std::vector<std::uint8_t>& data);
// The same data wrapped by fax2tiff (LSB first; by default 1D with aligned
// EOLs, as page files are: `coding` gives other fax2tiff flags, such as
// "-2 -P" for packed two-dimensional data) and read back through tifftopnm,
// less the `rtc_rows` white rows it makes of the return to control.
DecodeResult decode_with_fax2tiff(const std::vector<std::uint8_t>& data);
DecodeResult decode_with_fax2tiff_as(const std::vector<std::uint8_t>& data, const std::string& coding, int rtc_rows);

// Reads a whole file; empty when it cannot be read.
std::vector<std::uint8_t> read_whole_file(const std::string& path);

}  // namespace kivo
