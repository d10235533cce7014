// Pure image work for imported documents: how a page fits the fax page,
// area-averaging scaling, quarter turns and EXIF orientation, and grey
// turned into black and white (a threshold for text and line art, or
// error-diffusion dithering for photographs). No library, no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding/page_geometry.h"

namespace kivo {

// 8-bit grey, 0 black, 255 white, rows from the top.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    GreyImage() = default;
    GreyImage(int w, int h, std::uint8_t fill = 255)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), fill) {}
    std::uint8_t& at(int x, int y) {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
    std::uint8_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
};

// A page drawn straight in black and white: `height` rows of `stride`
// bytes, the leftmost pel in bit 7 of a row's first byte, 1 black.
struct BitImage {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> bits;

    const std::uint8_t* row(int y) const { return bits.data() + static_cast<std::size_t>(y) * stride; }
};

// An A4 page (297 mm) in scan lines at each resolution.
inline constexpr int a4_lines_standard = 1143;
inline constexpr int a4_lines_fine = 2287;

// A page as the document shows it: its size, and, for a page that is
// already a fax page (bilevel, 1728 dots across), its lines per inch.
struct PageSize {
    double width_in = 0;
    double height_in = 0;
    // False for an image without a resolution: width and height are then
    // only its proportions, and it fills the scan line as shown (after any
    // turn) as an A4 page would.
    bool physical = true;
    int pixel_height = 0;   // lines of a fax page (native_lpi set)
    double native_lpi = 0;  // 0: not a fax page
};

// Where the page goes on the fax page: turned a quarter counterclockwise
// (a landscape page; its top then lies along the left edge), then drawn
// `width` dots by `height` lines starting at dot `left`. `native`: the
// page's own lines are taken one for one.
struct PageFit {
    bool turn = false;
    bool native = false;
    int width = 0;
    int height = 0;
    int left = 0;
};

// The page's width fills the 1728-dot scan line, its aspect ratio kept,
// unless it would then be taller than `lines_free`: it is then scaled down
// to fit and centred. A fax page at the call's resolution that fits is
// taken line for line.
PageFit fit_page(const PageSize& size, bool fine, int lines_free);

GreyImage turn_counterclockwise(const GreyImage& image);
// EXIF orientation 1..8 undone, so the image shows as the camera meant.
GreyImage apply_orientation(const GreyImage& image, int orientation);
// The orientation tag (0x0112) of a JPEG APP1 "Exif" segment; 1 when the
// segment holds none or is malformed.
int exif_orientation(const std::uint8_t* segment, std::size_t size);

// Each target pixel the average of the source area it covers (fractions
// of pixels counted by their share), so thin strokes survive a reduction.
GreyImage scale_area(const GreyImage& image, int width, int height);
// scale_area of a black-and-white image (1 = black as 0, 0 = white as
// 255), pel for pel the same grey, worked out only where a target pel's
// area holds both black and white: the rest is plain paper or plain ink.
GreyImage scale_area_bits(const BitImage& image, int width, int height);
// The black-and-white image as grey: 0 for black, 255 for white.
GreyImage grey_of_bits(const BitImage& image);

// The level below which a pel is black: 3/4 of the paper's level (the most
// common level from 96 up; 128 when no pel is that light), so a grey or tinted background stays
// white while text, even coloured, stays black, and a stroke a third of a
// pel wide after a reduction (averaged to 2/3 of white) still shows.
int text_threshold(const GreyImage& image);

// One byte a pel, 1 black: by text_threshold, or by Floyd-Steinberg error
// diffusion when `dither`.
std::vector<std::uint8_t> to_black_and_white(const GreyImage& image, bool dither);

// One row of grey turned black below `threshold` and packed into a
// 1728-dot scan line of 216 bytes starting at dot `left`: the threshold
// and pack_scan_line in one pass, for the common case of text pages.
void threshold_scan_line(const std::uint8_t* grey, int width, int left, int threshold, std::uint8_t* line);

// Pels that only a halftone screen makes: a pel whose eight neighbours are
// all of the other colour, or whose four sides are of the other colour and
// four corners of its own (a checkerboard). Text and line art drawn in
// black and white show next to none, even at 5 points; a grey or tinted
// area drawn through a screen shows them by the hundred in a square
// centimetre. The first and the last row are not counted.
long halftone_pels(const BitImage& image);

// A packed row of `width` pels (leftmost in bit 7; 1 black, or 1 white when
// `inverted`) placed into a 1728-dot scan line of 216 bytes starting at
// dot `left`.
void place_scan_line(const std::uint8_t* bits, int width, int left, bool inverted, std::uint8_t* line);

// Packs `width` pels of one row (1 = black) into a 1728-dot scan line of
// 216 bytes starting at dot `left`, leftmost dot in bit 7.
void pack_scan_line(const std::uint8_t* pels, int width, int left, std::uint8_t* line);

}  // namespace kivo
