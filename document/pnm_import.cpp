// netpbm bitmaps, grey maps and pixmaps (P1..P6), read without a library:
// the first image of the file.
#include "document/import.h"

#include <cctype>
#include <cstdio>

namespace kivo {
namespace {

// The next number of the header or of a plain body, skipping white space
// and # comments; -1 when there is none.
long read_number(std::FILE* f) {
    // Skips white space and # comments; a comment runs to the end of its line, and the newline
    // that ends it is then read past like any white space.
    int c = std::fgetc(f);
    while (c == '#' || std::isspace(c)) {
        if (c == '#')
            while (c != '\n' && c != EOF) c = std::fgetc(f);
        c = std::fgetc(f);
    }
    if (!std::isdigit(c)) return -1;
    long v = 0;
    // The character that ends the number is read and dropped, so after a raw header's maxval the
    // one separating byte is used up and the body begins at the next byte. Digits stop being added
    // once v reaches 100000000, so v stays below 10^9 and cannot overflow.
    while (std::isdigit(c) && v < 100000000) {
        v = v * 10 + (c - '0');
        c = std::fgetc(f);
    }
    return v;
}

struct PnmHeader {
    int kind = 0;  // 1..6
    long width = 0, height = 0, maxval = 1;
};

// One sample, scaled to 0..255 grey (bitmaps: 1 is black).
bool read_sample(std::FILE* f, const PnmHeader& h, int& out) {
    long v = 0;
    if (h.kind <= 3) {
        // In P1 each pel is a single '0' or '1', so "0110" with no spaces is read as four pels.
        if (h.kind == 1) {  // plain bitmap digits need no separator
            int c = std::fgetc(f);
            while (std::isspace(c)) c = std::fgetc(f);
            if (c != '0' && c != '1') return false;
            out = c == '1' ? 0 : 255;
            return true;
        }
        v = read_number(f);
        if (v < 0) return false;
    } else {
        // Raw samples are one byte, or two bytes with the high byte first when maxval is over 255.
        const int hi = std::fgetc(f);
        if (hi == EOF) return false;
        v = hi;
        if (h.maxval > 255) {
            const int lo = std::fgetc(f);
            if (lo == EOF) return false;
            v = v * 256 + lo;
        }
    }
    // std::min keeps a sample above maxval at maxval before scaling. For example, with maxval 15,
    // a sample of 7 gives 7*255/15 = 119.
    out = static_cast<int>(std::min(v, h.maxval) * 255 / h.maxval);
    return true;
}

bool read_raw_bitmap(std::FILE* f, GreyImage& image) {
    // Each raw bitmap row is padded to whole bytes, with the leftmost pel in the top bit: a width
    // of 10 reads 2 bytes a row.
    const std::size_t bytes = static_cast<std::size_t>(image.width + 7) / 8;
    std::vector<std::uint8_t> row(bytes);
    for (int y = 0; y < image.height; ++y) {
        if (std::fread(row.data(), 1, bytes, f) != bytes) return false;
        for (int x = 0; x < image.width; ++x)
            image.at(x, y) = (row[static_cast<std::size_t>(x >> 3)] >> (7 - (x & 7))) & 1 ? 0 : 255;
    }
    return true;
}

bool read_body(std::FILE* f, const PnmHeader& h, GreyImage& image) {
    if (h.kind == 4) return read_raw_bitmap(f, image);
    // Colour is turned to grey with weights 299, 587 and 114, which sum to 1000, so pure red
    // (255,0,0) gives 76.
    const int samples = h.kind == 3 || h.kind == 6 ? 3 : 1;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        int s[3] = {0, 0, 0};
        for (int k = 0; k < samples; ++k)
            if (!read_sample(f, h, s[k])) return false;
        image.pixels[i] =
            static_cast<std::uint8_t>(samples == 1 ? s[0] : (s[0] * 299 + s[1] * 587 + s[2] * 114) / 1000);
    }
    return true;
}

bool load_pnm(const std::string& path, GreyImage& loaded, PageSize& loaded_size, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "it can not be read";
        return false;
    }
    PnmHeader h;
    // The digit after 'P' gives the kind. A file that does not start with 'P' gets 0, and "P7"
    // gives 7; both fail the header check.
    h.kind = std::fgetc(f) == 'P' ? std::fgetc(f) - '0' : 0;
    h.width = read_number(f);
    h.height = read_number(f);
    // Bitmaps carry no maxval in their header, so they keep the default of 1.
    if (h.kind != 1 && h.kind != 4) h.maxval = read_number(f);
    // All of this is checked before any pixels are allocated. The pel count is multiplied in
    // double so that two large sides cannot overflow.
    const bool header_ok = h.kind >= 1 && h.kind <= 6 && h.width > 0 && h.height > 0 && h.maxval > 0 &&
                           h.maxval < 65536 && static_cast<double>(h.width) * h.height <= max_pels;
    bool ok = header_ok;
    if (ok) {
        loaded = GreyImage(static_cast<int>(h.width), static_cast<int>(h.height));
        ok = read_body(f, h, loaded);
    }
    std::fclose(f);
    if (!ok) {
        error = header_ok ? "it is damaged (the image data ends early)" : "it is damaged (bad header)";
        return false;
    }
    loaded_size = image_page_size(loaded.width, loaded.height, 0, 0);
    return true;
}

}  // namespace

std::unique_ptr<PageSource> open_pnm(const std::string& path, std::string& error) {
    return open_single_image(path, load_pnm, error);
}

}  // namespace kivo
