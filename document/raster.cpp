#include "document/raster.h"

#include "document/layout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace kivo {
namespace {

// The darkest level taken for paper: a grey background down to this level
// stays white behind black text.
constexpr int lightest_paper = 96;

// Where an output pel of an oriented image comes from in the stored one.
using SourceOf = std::pair<int, int> (*)(int x, int y, int w, int h);

// EXIF orientations 1..8: the stored pel shown at (x, y).
constexpr std::array<SourceOf, 8> orientation_sources = {
    [](int x, int y, int, int) {
        return std::pair{x, y};
    },  // 1 as stored
    [](int x, int y, int w, int) {
        return std::pair{w - 1 - x, y};
    },  // 2 mirrored
    [](int x, int y, int w, int h) {
        return std::pair{w - 1 - x, h - 1 - y};
    },  // 3 upside down
    [](int x, int y, int, int h) {
        return std::pair{x, h - 1 - y};
    },  // 4 mirrored upside down
    [](int x, int y, int, int) {
        return std::pair{y, x};
    },  // 5 transposed
    [](int x, int y, int, int h) {
        return std::pair{y, h - 1 - x};
    },  // 6 turned clockwise to show
    [](int x, int y, int w, int h) {
        return std::pair{w - 1 - y, h - 1 - x};
    },  // 7 transversed
    [](int x, int y, int w, int) {
        return std::pair{w - 1 - y, x};
    },  // 8 turned counterclockwise to show
};

GreyImage remap(const GreyImage& image, int orientation) {
    const bool swapped = orientation >= 5;
    GreyImage out(swapped ? image.height : image.width, swapped ? image.width : image.height);
    const SourceOf source = orientation_sources[static_cast<std::size_t>(orientation - 1)];
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const auto [sx, sy] = source(x, y, image.width, image.height);
            out.at(x, y) = image.at(sx, sy);
        }
    return out;
}

std::uint32_t read_uint(const std::uint8_t* p, int bytes, bool big_endian) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        const int k = big_endian ? i : bytes - 1 - i;
        v = (v << 8) | p[k];
    }
    return v;
}

// The source span of each target coordinate, as weights of whole source
// pels; a pel only partly covered counts by the part covered.
struct Span {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Span> spans(int source, int target) {
    std::vector<Span> out(static_cast<std::size_t>(target));
    const double step = static_cast<double>(source) / target;
    for (int t = 0; t < target; ++t) {
        const double a = t * step;
        const double b = std::min(static_cast<double>(source), (t + 1) * step);
        Span& s = out[static_cast<std::size_t>(t)];
        s.first = std::min(source - 1, static_cast<int>(a));
        const int last = std::max(s.first, std::min(source - 1, static_cast<int>(std::ceil(b)) - 1));
        for (int i = s.first; i <= last; ++i) {
            const double cover = std::min(b, i + 1.0) - std::max(a, static_cast<double>(i));
            s.weights.push_back(static_cast<float>(std::max(0.0, cover) / (b - a)));
        }
    }
    return out;
}

void scale_row(const std::uint8_t* row, const std::vector<Span>& across, float weight, std::vector<float>& sum) {
    for (std::size_t x = 0; x < across.size(); ++x) {
        const Span& s = across[x];
        float v = 0;
        for (std::size_t k = 0; k < s.weights.size(); ++k)
            v += s.weights[k] * row[static_cast<std::size_t>(s.first) + k];
        sum[x] += weight * v;
    }
}

}  // namespace

PageFit fit_page(const PageSize& size, bool fine, int lines_free) {
    const double lpi = fine ? fine_lines_per_inch : standard_lines_per_inch;
    PageFit fit;
    fit.width = scan_line_dots;
    if (size.native_lpi > 0 && std::fabs(size.native_lpi - lpi) < lpi * 0.05 && size.pixel_height <= lines_free) {
        fit.native = true;
        fit.height = std::max(1, size.pixel_height);
        return fit;
    }
    double w = size.width_in, h = size.height_in;
    if (!(w > 0 && h > 0)) {  // no size known: an A4 page
        w = 210 / 25.4;
        h = 297 / 25.4;
    }
    if (w > h) {
        fit.turn = true;
        std::swap(w, h);
    }
    if (!size.physical) {
        h = h / w * (210 / 25.4);
        w = 210 / 25.4;
    }
    // A4 is 1143.45 lines at standard resolution: a page that rounds to
    // the lines free fits whole.
    const double lines = h * lpi;
    if (std::lround(lines) <= lines_free) {
        fit.height = std::max(1, static_cast<int>(std::lround(lines)));
        return fit;
    }
    const double scale = lines_free / lines;
    fit.height = std::max(1, lines_free);
    fit.width = std::clamp(static_cast<int>(std::lround(scan_line_dots * scale)), 1, scan_line_dots);
    fit.left = (scan_line_dots - fit.width) / 2;
    return fit;
}

GreyImage turn_counterclockwise(const GreyImage& image) { return remap(image, 8); }

GreyImage apply_orientation(const GreyImage& image, int orientation) {
    if (orientation < 2 || orientation > 8) return image;
    return remap(image, orientation);
}

int exif_orientation(const std::uint8_t* segment, std::size_t size) {
    static const std::uint8_t exif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (size < 14 || std::memcmp(segment, exif, 6) != 0) return 1;
    const std::uint8_t* tiff = segment + 6;
    const std::size_t n = size - 6;
    const bool big = tiff[0] == 'M' && tiff[1] == 'M';
    if (!big && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
    const std::uint32_t ifd = read_uint(tiff + 4, 4, big);
    if (ifd > n - 2) return 1;
    const std::uint32_t entries = read_uint(tiff + ifd, 2, big);
    for (std::uint32_t e = 0; e < entries; ++e) {
        const std::size_t at = ifd + 2 + static_cast<std::size_t>(e) * 12;
        if (at + 12 > n) return 1;
        if (read_uint(tiff + at, 2, big) != 0x0112) continue;
        const std::uint32_t value = read_uint(tiff + at + 8, 2, big);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

GreyImage scale_area(const GreyImage& image, int width, int height) {
    GreyImage out(width, height);
    if (image.width <= 0 || image.height <= 0) return out;
    const std::vector<Span> across = spans(image.width, width);
    const std::vector<Span> down = spans(image.height, height);
    std::vector<float> sum(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        const Span& s = down[static_cast<std::size_t>(y)];
        for (std::size_t k = 0; k < s.weights.size(); ++k)
            scale_row(&image.pixels[static_cast<std::size_t>(s.first + static_cast<int>(k)) *
                                    static_cast<std::size_t>(image.width)],
                      across, s.weights[k], sum);
        for (int x = 0; x < width; ++x)
            out.at(x, y) =
                static_cast<std::uint8_t>(std::clamp(std::lround(sum[static_cast<std::size_t>(x)]), 0L, 255L));
    }
    return out;
}

namespace {

// The spans across, laid out flat for the walk along a row: target pel x
// covers source pels first[x] .. last[x], weighted by weights[at[x] ..].
struct FlatSpans {
    std::vector<int> first, last;
    std::vector<std::size_t> at;
    std::vector<float> weights;
    explicit FlatSpans(const std::vector<Span>& spans) {
        for (const Span& s : spans) {
            first.push_back(s.first);
            last.push_back(s.first + static_cast<int>(s.weights.size()) - 1);
            at.push_back(weights.size());
            weights.insert(weights.end(), s.weights.begin(), s.weights.end());
        }
    }
};

bool ink_at(const std::uint8_t* row, int x) { return ((row[x >> 3] >> (7 - (x & 7))) & 1) != 0; }

}  // namespace

GreyImage scale_area_bits(const BitImage& image, int width, int height) {
    GreyImage out(width, height);
    if (image.width <= 0 || image.height <= 0) return out;
    const FlatSpans across(spans(image.width, width));
    const std::vector<Span> down = spans(image.height, height);
    // Per target row: the bits set in any of its source rows, and in all.
    std::vector<std::uint8_t> any(image.stride), every(image.stride);
    for (int y = 0; y < height; ++y) {
        const Span& s = down[static_cast<std::size_t>(y)];
        std::fill(any.begin(), any.end(), 0);
        std::fill(every.begin(), every.end(), 0xFF);
        for (std::size_t k = 0; k < s.weights.size(); ++k) {
            const std::uint8_t* row = image.row(s.first + static_cast<int>(k));
            for (std::size_t b = 0; b < image.stride; ++b) {
                any[b] |= row[b];
                every[b] &= row[b];
            }
        }
        std::uint8_t* target = &out.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width)];
        std::memset(target, 255, static_cast<std::size_t>(width));
        if (std::all_of(any.begin(), any.end(), [](std::uint8_t b) { return b == 0; })) continue;
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            const int first = across.first[x], last = across.last[x];
            // Paper, by whole bytes, is most of a page of text.
            if ((any[static_cast<std::size_t>(first >> 3)] | any[static_cast<std::size_t>(last >> 3)]) == 0) continue;
            bool some = false, all = true;
            for (int px = first; px <= last; ++px) {
                some = some || ink_at(any.data(), px);
                all = all && ink_at(every.data(), px);
            }
            if (!some) continue;
            if (all) {
                target[x] = 0;
                continue;
            }
            // As scale_area sums it: across each source row, then down,
            // in the same order, so that the rounding is the same.
            const float* weights = &across.weights[across.at[x]];
            float sum = 0;
            for (std::size_t k = 0; k < s.weights.size(); ++k) {
                const std::uint8_t* row = image.row(s.first + static_cast<int>(k));
                float v = 0;
                for (int px = first; px <= last; ++px) {
                    const std::uint8_t pel = ink_at(row, px) ? 0 : 255;
                    v += weights[px - first] * pel;
                }
                sum += s.weights[k] * v;
            }
            target[x] = static_cast<std::uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
        }
    }
    return out;
}

GreyImage grey_of_bits(const BitImage& image) {
    GreyImage out(image.width, image.height);
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        std::uint8_t* target = &out.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width)];
        for (int x = 0; x < image.width; ++x) target[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
    }
    return out;
}

int text_threshold(const GreyImage& image) {
    // Every seventh pel is plenty to find the paper's level (an odd step,
    // so that columns of a pattern are not all missed).
    std::array<long, 256> count{};
    for (std::size_t i = 0; i < image.pixels.size(); i += 7) ++count[image.pixels[i]];
    int paper = -1;
    for (int v = lightest_paper; v < 256; ++v)
        if (paper < 0 ? count[static_cast<std::size_t>(v)] > 0
                      : count[static_cast<std::size_t>(v)] > count[static_cast<std::size_t>(paper)])
            paper = v;
    return paper < 0 ? 128 : paper * 3 / 4;  // nothing light enough to be paper: mid-grey
}

std::vector<std::uint8_t> to_black_and_white(const GreyImage& image, bool dither) {
    std::vector<std::uint8_t> black(image.pixels.size());
    if (!dither) {
        const int threshold = text_threshold(image);
        for (std::size_t i = 0; i < black.size(); ++i) black[i] = image.pixels[i] < threshold ? 1 : 0;
        return black;
    }
    // Floyd-Steinberg: each pel's error spread 7/16 right, 3/16, 5/16, 1/16
    // below, carried in two rows of the image width (plus a pel each side).
    const std::size_t w = static_cast<std::size_t>(image.width);
    std::vector<int> here(w + 2, 0), below(w + 2, 0);
    for (int y = 0; y < image.height; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const int v = image.at(static_cast<int>(x), y) + here[x + 1] / 16;
            const int shown = v < 128 ? 0 : 255;
            black[static_cast<std::size_t>(y) * w + x] = shown == 0 ? 1 : 0;
            const int err = v - shown;
            here[x + 2] += err * 7;
            below[x] += err * 3;
            below[x + 1] += err * 5;
            below[x + 2] += err;
        }
        std::swap(here, below);
        std::fill(below.begin(), below.end(), 0);
    }
    return black;
}

void threshold_scan_line(const std::uint8_t* grey, int width, int left, int threshold, std::uint8_t* line) {
    std::memset(line, 0, scan_line_dots / 8);
    width = std::min(width, scan_line_dots - left);
    int x = 0;
    // Whole bytes of the line when the row starts on a byte.
    if ((left & 7) == 0)
        for (; x + 8 <= width; x += 8) {
            std::uint64_t eight = 0;
            std::memcpy(&eight, grey + x, 8);
            if (eight == ~std::uint64_t{0}) continue;  // white paper, the common case
            unsigned byte = 0;
            for (int k = 0; k < 8; ++k) byte = (byte << 1) | (grey[x + k] < threshold ? 1u : 0u);
            line[(left + x) >> 3] = static_cast<std::uint8_t>(byte);
        }
    // A page centred below a title head starts within a byte: white paper
    // is still passed over eight pels at a time.
    for (; x + 8 <= width; x += 8) {
        std::uint64_t eight = 0;
        std::memcpy(&eight, grey + x, 8);
        if (eight == ~std::uint64_t{0}) continue;
        for (int k = x; k < x + 8; ++k)
            if (grey[k] < threshold) line[(left + k) >> 3] |= static_cast<std::uint8_t>(0x80 >> ((left + k) & 7));
    }
    for (; x < width; ++x)
        if (grey[x] < threshold) line[(left + x) >> 3] |= static_cast<std::uint8_t>(0x80 >> ((left + x) & 7));
}

namespace {

// A row as 64-bit words, the leftmost pel in the top bit of word 0, pels
// past the width 0 (white).
void load_words(const BitImage& image, int y, std::vector<std::uint64_t>& words) {
    const std::uint8_t* row = image.row(y);
    const std::size_t bytes = static_cast<std::size_t>(image.width + 7) / 8;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::uint8_t eight[8] = {};
        std::memcpy(eight, row + 8 * i, std::min<std::size_t>(8, bytes - 8 * i));
        std::uint64_t v = 0;
        std::memcpy(&v, eight, 8);
        words[i] = std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
    }
    const int tail = image.width % 64;
    if (tail != 0) words.back() &= ~std::uint64_t{0} << (64 - tail);
}

// The halftone pels of both colours in row `mid` (above it `up`, below it
// `down`). Each pel sees its neighbours through the rows shifted by one.
long halftone_in_row(const std::vector<std::uint64_t>& up, const std::vector<std::uint64_t>& mid,
                     const std::vector<std::uint64_t>& down) {
    const std::size_t n = mid.size();
    const auto from_left = [](const std::vector<std::uint64_t>& r, std::size_t i) {
        return (r[i] >> 1) | (i > 0 ? r[i - 1] << 63 : 0);
    };
    const auto from_right = [n](const std::vector<std::uint64_t>& r, std::size_t i) {
        return (r[i] << 1) | (i + 1 < n ? r[i + 1] >> 63 : 0);
    };
    long count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A black halftone pel is black; a white one has black above and below.
        if (mid[i] == 0 && (up[i] & down[i]) == 0) continue;
        const std::uint64_t l = from_left(mid, i), r = from_right(mid, i);
        const std::uint64_t ul = from_left(up, i), ur = from_right(up, i);
        const std::uint64_t dl = from_left(down, i), dr = from_right(down, i);
        const std::uint64_t sides_any = l | r | up[i] | down[i], sides_all = l & r & up[i] & down[i];
        const std::uint64_t corners_any = ul | ur | dl | dr, corners_all = ul & ur & dl & dr;
        const std::uint64_t black = mid[i] & ~sides_any & (~corners_any | corners_all);
        const std::uint64_t white = ~mid[i] & sides_all & (corners_all | ~corners_any);
        count += std::popcount(black) + std::popcount(white);
    }
    return count;
}

}  // namespace

long halftone_pels(const BitImage& image) {
    if (image.width < 3 || image.height < 3) return 0;
    const std::size_t words = static_cast<std::size_t>(image.width + 63) / 64;
    std::vector<std::uint64_t> up(words), mid(words), down(words);
    load_words(image, 0, up);
    load_words(image, 1, mid);
    long count = 0;
    for (int y = 1; y + 1 < image.height; ++y) {
        load_words(image, y + 1, down);
        count += halftone_in_row(up, mid, down);
        std::swap(up, mid);
        std::swap(mid, down);
    }
    return count;
}

void place_scan_line(const std::uint8_t* bits, int width, int left, bool inverted, std::uint8_t* line) {
    std::memset(line, 0, scan_line_dots / 8);
    width = std::min(width, scan_line_dots - left);
    if (width <= 0) return;
    const int bytes = (width + 7) / 8;
    const int shift = left & 7;
    std::uint8_t* out = line + (left >> 3);
    const std::uint64_t white = inverted ? ~std::uint64_t{0} : 0;
    for (int i = 0; i < bytes; ++i) {
        // Eight bytes of paper at a time: most of a page of text.
        std::uint64_t eight = 0;
        while (i + 8 < bytes && (std::memcpy(&eight, bits + i, 8), eight == white)) i += 8;
        std::uint8_t v = inverted ? static_cast<std::uint8_t>(~bits[i]) : bits[i];
        if (i == bytes - 1 && width % 8 != 0) v &= static_cast<std::uint8_t>(0xff00 >> (width % 8));
        out[i] |= static_cast<std::uint8_t>(v >> shift);
        if (shift != 0 && (left >> 3) + i + 1 < scan_line_dots / 8)
            out[i + 1] |= static_cast<std::uint8_t>(v << (8 - shift));
    }
}

void pack_scan_line(const std::uint8_t* pels, int width, int left, std::uint8_t* line) {
    std::memset(line, 0, scan_line_dots / 8);
    for (int x = 0; x < width && left + x < scan_line_dots; ++x)
        if (pels[x] != 0) line[(left + x) >> 3] |= static_cast<std::uint8_t>(0x80 >> ((left + x) & 7));
}

}  // namespace kivo
