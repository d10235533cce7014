#include "receive/tiff_output.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/output_file.h"

namespace kivo {
namespace {

// libtiff reports through handlers; the last message becomes the error.
std::string* tiff_message = nullptr;

void keep_message(const char*, const char* format, va_list args) {
    if (tiff_message == nullptr) return;
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    *tiff_message = text;
}

// False when a write failed; `err` is then the system's reason (errno of
// the first call that failed), or 0 when libtiff gave only its own message.
bool write_tiff(const TiffPage& page, const std::string& path, int font_size, int& err) {
    errno = 0;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) {
        err = errno;
        return false;
    }
    const auto height = static_cast<std::uint32_t>(page.lines());
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(scan_line_dots));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // The coded data's first bit in the high bit of each byte: the order
    // the format holds as its default and every reader expects (netpbm
    // warns about, and then ignores, any other).
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, 0);  // one-dimensional coding
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(nominal_dots_per_inch));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION,
                 static_cast<double>(font_size == 16 ? nominal_standard_lines_per_inch : nominal_fine_lines_per_inch));
    TIFFSetField(tif, TIFFTAG_CLEANFAXDATA, CLEANFAXDATA_CLEAN);
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "kivorec");
    std::vector<std::uint8_t> row(scan_line_bytes);
    bool ok = true;
    for (std::uint32_t y = 0; y < height && ok; ++y) {
        // libtiff may change the row it is given while coding it.
        std::copy_n(page.rows.begin() + static_cast<std::ptrdiff_t>(y) * scan_line_bytes, scan_line_bytes, row.begin());
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
        if (!ok) err = errno;
    }
    if (ok && TIFFWriteDirectory(tif) != 1) {
        err = errno;
        ok = false;
    }
    TIFFClose(tif);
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
    int err = 0;
    const bool written = write_tiff(page, out.temp_path(), font_size, err);
    TIFFSetErrorHandler(old_error);
    TIFFSetWarningHandler(old_warning);
    tiff_message = nullptr;
    if (!written) {
        if (err != 0) message = std::strerror(err);
        error = name + ": " + (message.empty() ? "can not write the TIFF file" : message);
        out.discard();
        return false;
    }
    return out.commit(error);
}

}  // namespace kivo
