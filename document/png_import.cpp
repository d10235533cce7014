// PNG images through libpng's simplified interface: any colour type and
// depth read as grey, transparency laid onto white paper.
#include "document/import.h"

#include <png.h>

#include <cstring>

namespace kivo {
namespace {

// The header is read first, so the size is checked before any pixel buffer is allocated.
bool load_png(const std::string& path, GreyImage& loaded, PageSize& loaded_size, std::string& error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = std::string("it is damaged (") + image.message + ")";
        return false;
    }
    // The pixel count is taken in double, so width × height cannot overflow. png_image_free
    // releases what the header read holds.
    if (image.width == 0 || image.height == 0 || static_cast<double>(image.width) * image.height > max_pels) {
        png_image_free(&image);
        error = "the image is empty or too large";
        return false;
    }
    // One byte per pixel. With a row stride of 0 in the call below, rows are packed at the image's
    // width, which matches GreyImage.
    image.format = PNG_FORMAT_GRAY;
    loaded = GreyImage(static_cast<int>(image.width), static_cast<int>(image.height));
    const png_color white = {255, 255, 255};
    // `white` is the colour that transparent pixels are laid onto.
    if (!png_image_finish_read(&image, &white, loaded.pixels.data(), 0, nullptr)) {
        error = std::string("it is damaged (") + image.message + ")";
        png_image_free(&image);
        return false;
    }
    loaded_size = image_page_size(loaded.width, loaded.height, 0, 0);
    return true;
}

}  // namespace

std::unique_ptr<PageSource> open_png(const std::string& path, std::string& error) {
    return open_single_image(path, load_png, error);
}

}  // namespace kivo
