// TIFF pages through libtiff: one image file directory a page, so that a
// scanner's multi-page TIFF and a received fax TIFF are faxed page by page.
#include "document/import.h"

#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kivo {
namespace {

// libtiff's complaints are collected rather than printed: the first one
// becomes the reason given to the user.
int keep_error(TIFF*, void* user_data, const char*, const char* format, va_list args) {
    auto* error = static_cast<std::string*>(user_data);
    if (!error->empty()) return 1;
    char text[200];
    std::vsnprintf(text, sizeof text, format, args);
    *error = text;
    return 1;
}

// A warning is kept only when it says the image data ends early: the
// codecs then fill the page with white and carry on, and a cut file would
// be faxed as if whole. Other warnings are harmless: unknown tags, or one
// line of a received fax a few dots short ("Premature EOL"), as real fax
// machines now and then send.
int keep_damage_warning(TIFF*, void* user_data, const char*, const char* format, va_list args) {
    char text[200];
    std::vsnprintf(text, sizeof text, format, args);
    auto* error = static_cast<std::string*>(user_data);
    if (std::strstr(text, "Premature EOF") != nullptr && error->empty()) *error = text;
    return 1;
}

std::uint8_t grey_of(std::uint32_t abgr) {
    const int r = static_cast<int>(TIFFGetR(abgr)), g = static_cast<int>(TIFFGetG(abgr)),
              b = static_cast<int>(TIFFGetB(abgr)), a = static_cast<int>(TIFFGetA(abgr));
    const int grey = (r * 299 + g * 587 + b * 114) / 1000;
    return static_cast<std::uint8_t>((grey * a + 255 * (255 - a)) / 255);  // onto white paper
}

class TiffSource : public ImageSource {
public:
    // `log` receives libtiff's errors for this file; it outlives the handle.
    TiffSource(TIFF* t, int pages, std::unique_ptr<std::string> log)
        : tif(t), count(pages), owned_log(std::move(log)), library_error(owned_log.get()) {}
    ~TiffSource() override { TIFFClose(tif); }
    TiffSource(const TiffSource&) = delete;
    TiffSource& operator=(const TiffSource&) = delete;
    int page_count() const override { return count; }

protected:
    bool load(int index, std::string& error) override;

private:
    bool read_bilevel(std::uint32_t w, std::uint32_t h);
    bool read_any(std::uint32_t w, std::uint32_t h);
    void note_size(std::uint32_t w, std::uint32_t h, bool bilevel);
    TIFF* tif;
    int count;
    std::unique_ptr<std::string> owned_log;
    std::string* library_error;
};

bool TiffSource::read_bilevel(std::uint32_t w, std::uint32_t h) {
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    const std::uint8_t one = photometric == PHOTOMETRIC_MINISWHITE ? 0 : 255;
    std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    loaded = GreyImage(static_cast<int>(w), static_cast<int>(h));
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return false;
        for (std::uint32_t x = 0; x < w; ++x)
            loaded.at(static_cast<int>(x), static_cast<int>(y)) =
                (line[x >> 3] >> (7 - (x & 7))) & 1 ? one : static_cast<std::uint8_t>(255 - one);
    }
    return true;
}

bool TiffSource::read_any(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
    if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) return false;
    loaded = GreyImage(static_cast<int>(w), static_cast<int>(h));
    for (std::size_t i = 0; i < raster.size(); ++i) loaded.pixels[i] = grey_of(raster[i]);
    return true;
}

// The page's size from its resolution; a 1728-dot bitmap at about 204 dots
// per inch and a fax resolution down is a fax page.
void TiffSource::note_size(std::uint32_t w, std::uint32_t h, bool bilevel) {
    float xres = 0, yres = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    const double per_inch = unit == RESUNIT_CENTIMETER ? 2.54 : unit == RESUNIT_INCH ? 1.0 : 0.0;
    loaded_size = image_page_size(static_cast<int>(w), static_cast<int>(h), xres * per_inch, yres * per_inch);
    const double ydpi = yres * per_inch;
    const bool fax_across = w == scan_line_dots && std::fabs(xres * per_inch - nominal_dots_per_inch) < 10;
    const bool fax_down = std::fabs(ydpi - fine_lines_per_inch) < 10 || std::fabs(ydpi - standard_lines_per_inch) < 5;
    if (bilevel && fax_across && fax_down) {
        loaded_size.native_lpi = ydpi;
        loaded_size.pixel_height = static_cast<int>(h);
    }
}

bool TiffSource::load(int index, std::string& error) {
    const std::string page = "page " + std::to_string(index + 1);
    library_error->clear();
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 1, samples = 1;
    if (!TIFFSetDirectory(tif, static_cast<tdir_t>(index)) || !TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) {
        error = page + " is damaged";
        return false;
    }
    if (w == 0 || h == 0) {
        error = page + " is empty";
        return false;
    }
    if (static_cast<double>(w) * h > max_pels) {
        error = page + " is too large (" + std::to_string(w) + " x " + std::to_string(h) + ")";
        return false;
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const bool bilevel = bits == 1 && samples == 1 && !TIFFIsTiled(tif);
    if (!(bilevel ? read_bilevel(w, h) : read_any(w, h)) || !library_error->empty()) {
        error = page + " is damaged" + (library_error->empty() ? "" : " (" + *library_error + ")");
        return false;
    }
    note_size(w, h, bilevel);
    return true;
}

}  // namespace

std::unique_ptr<PageSource> open_tiff(const std::string& path, std::string& error) {
    auto log = std::make_unique<std::string>();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, log.get());
    TIFFOpenOptionsSetWarningHandlerExtR(options, keep_damage_warning, log.get());
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (tif == nullptr) {
        error = "it is damaged or not a TIFF";
        return nullptr;
    }
    const int pages = static_cast<int>(TIFFNumberOfDirectories(tif));
    if (pages <= 0) {
        TIFFClose(tif);
        error = "it has no pages";
        return nullptr;
    }
    return std::make_unique<TiffSource>(tif, pages, std::move(log));
}

}  // namespace kivo
