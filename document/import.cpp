#include "document/import.h"

#include <cstdio>
#include <cstring>

namespace kivo {
namespace {

bool starts_with(const std::uint8_t* head, std::size_t size, const char* magic, std::size_t n)
{
    return size >= n && std::memcmp(head, magic, n) == 0;
}

}  // namespace

DocumentKind detect_kind(const std::uint8_t* head, std::size_t size)
{
    if (starts_with(head, size, "%PDF-", 5)) return DocumentKind::pdf;
    if (starts_with(head, size, "II*\0", 4) || starts_with(head, size, "MM\0*", 4)) return DocumentKind::tiff;
    if (starts_with(head, size, "\x89PNG\r\n\x1a\n", 8)) return DocumentKind::png;
    if (starts_with(head, size, "\xff\xd8\xff", 3)) return DocumentKind::jpeg;
    // P1..P6 followed by white space: a netpbm bitmap, grey map or pixmap.
    if (size >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' && std::strchr(" \t\r\n", head[2]) != nullptr &&
        head[2] != '\0')
        return DocumentKind::pnm;
    return DocumentKind::text;
}

DocumentKind detect_kind(std::FILE* file)
{
    std::uint8_t head[16];
    std::rewind(file);
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::rewind(file);
    return detect_kind(head, got);
}

const char* kind_name(DocumentKind kind)
{
    switch (kind) {
    case DocumentKind::text: return "text";
    case DocumentKind::pdf: return "PDF";
    case DocumentKind::tiff: return "TIFF";
    case DocumentKind::png: return "PNG";
    case DocumentKind::jpeg: return "JPEG";
    case DocumentKind::pnm: return "PNM";
    }
    return "text";
}

std::unique_ptr<PageSource> open_document(DocumentKind kind, const std::string& path, std::string& error)
{
    switch (kind) {
    case DocumentKind::pdf: return open_pdf(path, error);
    case DocumentKind::tiff: return open_tiff(path, error);
    case DocumentKind::png: return open_png(path, error);
    case DocumentKind::jpeg: return open_jpeg(path, error);
    case DocumentKind::pnm: return open_pnm(path, error);
    case DocumentKind::text: break;
    }
    error = "it is text";
    return nullptr;
}

PageSize image_page_size(int w, int h, double xdpi, double ydpi)
{
    PageSize size;
    if (xdpi > 1 && ydpi > 1) {
        size.width_in = w / xdpi;
        size.height_in = h / ydpi;
        return size;
    }
    size.width_in = w;
    size.height_in = h;
    size.physical = false;
    return size;
}

bool ImageSource::ensure(int index, std::string& error)
{
    if (index == loaded_index) return true;
    loaded = GreyImage();
    loaded_index = -1;
    loaded_size = PageSize();
    if (!load(index, error)) return false;
    if (loaded.width <= 0 || loaded.height <= 0) {
        error = "the image is empty";
        return false;
    }
    loaded_index = index;
    return true;
}

bool ImageSource::page_size(int index, PageSize& size, std::string& error)
{
    if (!ensure(index, error)) return false;
    size = loaded_size;
    return true;
}

bool ImageSource::render(int index, const PageFit& fit, GreyImage& out, std::string& error)
{
    if (!ensure(index, error)) return false;
    if (fit.native && loaded.width == fit.width && loaded.height == fit.height) {
        out = loaded;
        return true;
    }
    out = scale_area(fit.turn ? turn_counterclockwise(loaded) : loaded, fit.width, fit.height);
    return true;
}

}  // namespace kivo
