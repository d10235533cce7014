// PDF pages through poppler's C++ interface, each drawn straight at the
// fax page's own resolution, so no page is ever held larger than it is sent.
// A page is drawn in black and white first, which takes a fraction of the
// time of grey; a page that shows grey or colour (its pels then come out of
// poppler's halftone screen) is drawn again in grey for the threshold.
#include "document/import.h"
#include "document/layout.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page.h>
#include <poppler-page-renderer.h>

#include <algorithm>
#include <cstring>

namespace kivo {
namespace {

// poppler writes its complaints about a damaged file to stderr; the run
// says once, in its own words, what is wrong with the document.
void quiet(const std::string&, void*) {}

bool quarter_turned(poppler::page::orientation_enum o)
{
    return o == poppler::page::landscape || o == poppler::page::seascape;
}

// More pels than this that only a halftone screen makes (halftone_pels),
// and the page holds grey or colour: about a square centimetre of a light
// tint. Pages of text down to 5 points show fewer than half as many.
constexpr long halftone_limit = 256;

// The page's own rotation plus a turn counterclockwise, as poppler's
// rotation (clockwise steps).
poppler::rotation_enum rotation_for(bool turn)
{
    return turn ? poppler::rotate_270 : poppler::rotate_0;
}

class PdfSource : public PageSource {
public:
    explicit PdfSource(std::unique_ptr<poppler::document> d) : doc(std::move(d)) {}
    int page_count() const override { return doc->pages(); }
    bool page_size(int index, PageSize& size, std::string& error) override;
    bool render(int index, const PageFit& fit, GreyImage& out, std::string& error) override;
    bool draw(int index, const PageFit& fit, bool dither, DrawnPage& out, std::string& error) override;

private:
    // Page `index` drawn at the fit's size in `format`, `width` pels across
    // (the fit's width or more).
    bool draw_image(int index, const PageFit& fit, poppler::image::format_enum format, int width,
                    poppler::image& image, std::string& error);
    bool draw_bilevel(int index, const PageFit& fit, BitImage& out, std::string& error);
    std::unique_ptr<poppler::document> doc;
};

bool PdfSource::page_size(int index, PageSize& size, std::string& error)
{
    const std::unique_ptr<poppler::page> page(doc->create_page(index));
    if (!page) {
        error = "page " + std::to_string(index + 1) + " is damaged";
        return false;
    }
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    double w = box.width() / 72.0, h = box.height() / 72.0;
    if (quarter_turned(page->orientation())) std::swap(w, h);
    if (!(w > 0 && h > 0)) {
        error = "page " + std::to_string(index + 1) + " has no size";
        return false;
    }
    size = PageSize();
    size.width_in = w;
    size.height_in = h;
    return true;
}

bool PdfSource::draw_image(int index, const PageFit& fit, poppler::image::format_enum format, int width,
                           poppler::image& image, std::string& error)
{
    const std::unique_ptr<poppler::page> page(doc->create_page(index));
    PageSize size;
    if (!page || !page_size(index, size, error)) {
        if (error.empty()) error = "page " + std::to_string(index + 1) + " is damaged";
        return false;
    }
    // Dots per inch across and down the fax page (poppler's resolutions
    // are those of the image it draws, after any turn).
    const double shown_w = fit.turn ? size.height_in : size.width_in;
    const double shown_h = fit.turn ? size.width_in : size.height_in;
    const double xres = fit.width / shown_w, yres = fit.height / shown_h;
    // Shapes are drawn anti-aliased, so that a line thinner than a dot
    // shows as grey and the threshold keeps it; glyphs are drawn by
    // FreeType's hinted black-and-white rasteriser, made for this output
    // and a third faster than grey glyphs.
    // (In black and white, poppler draws shapes without anti-aliasing, as
    // strokes at least a dot wide.)
    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing);
    renderer.set_image_format(format);
    renderer.set_paper_color(0xffffffff);
    image = renderer.render_page(page.get(), xres, yres, 0, 0, width, fit.height, rotation_for(fit.turn));
    if (!image.is_valid() || image.width() < fit.width || image.height() < fit.height) {
        error = "page " + std::to_string(index + 1) + " could not be drawn";
        return false;
    }
    return true;
}

bool PdfSource::render(int index, const PageFit& fit, GreyImage& out, std::string& error)
{
    poppler::image image;
    if (!draw_image(index, fit, poppler::image::format_gray8, fit.width, image, error)) return false;
    out = GreyImage(fit.width, fit.height);
    for (int y = 0; y < fit.height; ++y)
        std::memcpy(&out.at(0, y), image.const_data() + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row(),
                    static_cast<std::size_t>(fit.width));
    return true;
}

// poppler's black and white rows are padded to four bytes, while its image
// counts only whole bytes: a width of a multiple of 32 pels makes both
// agree. The pels past the page are paper, and are cut off.
bool PdfSource::draw_bilevel(int index, const PageFit& fit, BitImage& out, std::string& error)
{
    poppler::image image;
    const int width = (fit.width + 31) / 32 * 32;
    if (!draw_image(index, fit, poppler::image::format_mono, width, image, error)) return false;
    out.width = scan_line_dots;
    out.height = fit.height;
    out.stride = scan_line_dots / 8;
    out.bits.resize(out.stride * static_cast<std::size_t>(fit.height));
    for (int y = 0; y < fit.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(image.const_data()) +
                          static_cast<std::ptrdiff_t>(y) * image.bytes_per_row();
        // poppler's 1 is white.
        place_scan_line(row, fit.width, fit.left, true, out.bits.data() + static_cast<std::size_t>(y) * out.stride);
    }
    return true;
}

bool PdfSource::draw(int index, const PageFit& fit, bool dither, DrawnPage& out, std::string& error)
{
    if (!dither) {
        out.grey = GreyImage();
        if (!draw_bilevel(index, fit, out.bits, error)) return false;
        out.bilevel = halftone_pels(out.bits) <= halftone_limit;
        if (out.bilevel) return true;
    }
    return PageSource::draw(index, fit, dither, out, error);
}

}  // namespace

std::unique_ptr<PageSource> open_pdf(const std::string& path, std::string& error)
{
    // Once for the process: documents may be opened from several threads.
    static const bool silenced = (poppler::set_debug_error_function(quiet, nullptr), true);
    (void)silenced;
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) {
        error = "it is damaged or not a PDF";
        return nullptr;
    }
    if (doc->is_locked()) {
        error = "it is protected by a password";
        return nullptr;
    }
    if (doc->pages() <= 0) {
        error = "it has no pages";
        return nullptr;
    }
    return std::make_unique<PdfSource>(std::move(doc));
}

}  // namespace kivo
