// JPEG photographs and scans through libjpeg, decoded straight to grey,
// with the camera's EXIF orientation applied.
#include "document/import.h"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

namespace kivo {
namespace {

constexpr const char* cmyk_refused = "CMYK JPEG images are not supported";
constexpr const char* too_large = "the image is too large";

// libjpeg ends a failed decode through error_exit; it jumps back to
// decode() with the library's message kept.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->back, 1);
}

void no_output(j_common_ptr) {}

// libjpeg only warns about data that is missing or broken and fills the
// rest of the image with grey: such a warning makes the photo damaged, so
// that a cut file is never faxed as if whole. Other warnings (an unknown
// JFIF revision, stray bytes between markers) leave the image whole.
void note_warning(j_common_ptr cinfo, int level) {
    if (level != -1) return;
    const int code = cinfo->err->msg_code;
    if (code != JWRN_JPEG_EOF && code != JWRN_HIT_MARKER && code != JWRN_MUST_RESYNC && code != JWRN_HUFF_BAD_CODE)
        return;
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    if (e->message[0] == '\0') (*cinfo->err->format_message)(cinfo, e->message);
}

int orientation_of(const jpeg_decompress_struct& cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next)
        if (m->marker == JPEG_APP0 + 1) return exif_orientation(m->data, m->data_length);
    return 1;
}

double dots_per_inch(const jpeg_decompress_struct& cinfo, UINT16 density) {
    if (cinfo.density_unit == 1) return density;
    if (cinfo.density_unit == 2) return density * 2.54;
    return 0;
}

// Decodes into `image`; nothing with a destructor is made between setjmp
// and the library calls that may jump back. Returns "" or the reason.
const char* decode(std::FILE* file, GreyImage& image, PageSize& size, int& orientation, JpegError& err) {
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&err.manager);
    err.manager.error_exit = error_exit;
    err.manager.output_message = no_output;
    err.manager.emit_message = note_warning;
    if (setjmp(err.back)) {
        jpeg_destroy_decompress(&cinfo);
        return err.message;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&cinfo);
        return cmyk_refused;
    }
    if (static_cast<double>(cinfo.image_width) * cinfo.image_height > max_pels) {
        jpeg_destroy_decompress(&cinfo);
        return too_large;
    }
    cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    image = GreyImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &image.at(0, static_cast<int>(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    size = image_page_size(image.width, image.height, dots_per_inch(cinfo, cinfo.X_density),
                           dots_per_inch(cinfo, cinfo.Y_density));
    orientation = orientation_of(cinfo);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return err.message;  // "" unless data was missing
}

bool load_jpeg(const std::string& path, GreyImage& loaded, PageSize& loaded_size, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "it can not be read";
        return false;
    }
    JpegError err{};
    int orientation = 1;
    const std::string reason = decode(file, loaded, loaded_size, orientation, err);
    std::fclose(file);
    if (!reason.empty()) {
        const bool refused = reason == cmyk_refused || reason == too_large;
        error = refused ? reason : "it is damaged (" + reason + ")";
        return false;
    }
    if (orientation >= 5) std::swap(loaded_size.width_in, loaded_size.height_in);
    loaded = apply_orientation(loaded, orientation);
    return true;
}

}  // namespace

std::unique_ptr<PageSource> open_jpeg(const std::string& path, std::string& error) {
    return open_single_image(path, load_jpeg, error);
}

}  // namespace kivo
