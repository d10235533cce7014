#include "receive/tiff_output.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/output_file.h"

namespace kivo {
namespace {

constexpr float dots_per_inch = 204.0f;
constexpr float normal_lines_per_inch = 98.0f;
constexpr float fine_lines_per_inch = 196.0f;

// libtiff reports through handlers; the last message becomes the error.
std::string* tiff_message = nullptr;

void keep_message(const char*, const char* format, va_list args) {
    if (tiff_message == nullptr) return;
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    *tiff_message = text;
}

bool write_tiff(const TiffPage& page, const std::string& path, int font_size, std::string& error) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    const auto height = static_cast<std::uint32_t>(page.lines());
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(line_dots));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);  // one-dimensional coding
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, dots_per_inch);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, font_size == 16 ? normal_lines_per_inch : fine_lines_per_inch);
    TIFFSetField(tif, TIFFTAG_CLEANFAXDATA, CLEANFAXDATA_CLEAN);
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "kivorec");
    std::vector<std::uint8_t> row(scan_line_bytes);
    bool ok = true;
    for (std::uint32_t y = 0; y < height && ok; ++y) {
        // libtiff may change the row it is given while coding it.
        std::copy_n(page.rows.begin() + static_cast<std::ptrdiff_t>(y) * scan_line_bytes, scan_line_bytes, row.begin());
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    ok = TIFFWriteDirectory(tif) == 1 && ok;
    TIFFClose(tif);
    if (!ok && error.empty()) error = "write error";
    return ok;
}

}  // namespace

void tiff_add_line(TiffPage& page, const MhDecoder& d) {
    const std::size_t at = page.rows.size();
    page.rows.resize(at + scan_line_bytes, 0);
    mh_line_dots(d, page.rows.data() + at);
}

bool tiff_write_page(const TiffPage& page, const std::string& name, int font_size, std::string& error) {
    OutputFile out;
    if (!out.open(name, error)) return false;
    std::string message;
    tiff_message = &message;
    const TIFFErrorHandler old_error = TIFFSetErrorHandler(keep_message);
    const TIFFErrorHandler old_warning = TIFFSetWarningHandler(nullptr);
    const bool written = write_tiff(page, out.temp_path(), font_size, message);
    TIFFSetErrorHandler(old_error);
    TIFFSetWarningHandler(old_warning);
    tiff_message = nullptr;
    if (!written) {
        error = message.empty() ? "can not write the TIFF file" : message;
        out.discard();
        return false;
    }
    return out.commit(error);
}

}  // namespace kivo
