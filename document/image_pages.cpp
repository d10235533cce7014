#include "document/image_pages.h"

#include "document/page_coder.h"
#include "document/render.h"

#include <cstdio>

namespace kivo {
namespace {

// The row coder's view of a whole 1728-dot scan line: one dot a pixel,
// no margin.
PageLayout scan_line_layout()
{
    PageLayout l;
    l.font = 24;  // the fine layout: one layout pixel is one dot
    l.full_width = scan_line_dots;
    l.width = scan_line_dots;
    return l;
}

bool has_title_head(const Document& doc) { return doc.config.top_line != 0; }

// The scan line, as dots, to the document's watch when it has one.
void keep_scan_line(Document& doc, const std::uint8_t* line)
{
    if (!doc.drawn_watch) return;
    std::uint8_t dots[scan_line_dots];
    for (int x = 0; x < scan_line_dots; ++x) dots[x] = (line[x >> 3] >> (7 - (x & 7))) & 1;
    doc.drawn_watch->scan_line(dots);
}

// Black and white by the page's threshold, or dithered, one scan line at a
// time into the page file.
void code_page_lines(Document& doc, const GreyImage& grey, const PageFit& fit)
{
    const PageLayout layout = scan_line_layout();
    std::uint8_t line[scan_line_dots / 8];
    const bool dither = doc.render.dither;
    const int threshold = dither ? 0 : text_threshold(grey);
    const std::vector<std::uint8_t> dots = dither ? to_black_and_white(grey, true) : std::vector<std::uint8_t>();
    for (int y = 0; y < fit.height; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(fit.width);
        if (dither)
            pack_scan_line(&dots[row], fit.width, fit.left, line);
        else
            threshold_scan_line(&grey.pixels[row], fit.width, fit.left, threshold, line);
        encode_row(doc.render.writer, layout, line);
        keep_scan_line(doc, line);
    }
}

void report(const Document& doc, const std::string& error)
{
    std::printf("\a%s can not be faxed: %s\n", doc.input.found_name.c_str(), error.c_str());
    std::fflush(stdout);
}

bool write_page(Document& doc, PageSource& source, int index)
{
    PageFit fit;
    GreyImage grey;
    std::string error;
    if (!fit_imported_page(doc, source, index, fit, error) || !source.render(index, fit, grey, error)) {
        report(doc, error);
        return false;
    }
    if (!open_page(doc)) return false;
    if (has_title_head(doc)) write_title_head(doc);
    code_page_lines(doc, grey, fit);
    close_page(doc);
    return !doc.render.failed;
}

}  // namespace

bool fit_imported_page(const Document& doc, PageSource& source, int index, PageFit& fit, std::string& error)
{
    PageSize size;
    if (!source.page_size(index, size, error)) return false;
    const bool fine = fine_resolution(doc.layout);
    const int head = has_title_head(doc) ? title_head_lines(doc) : 0;
    const int lines_free = (fine ? a4_lines_fine : a4_lines_standard) - head;
    fit = fit_page(size, fine, lines_free);
    return true;
}

bool write_imported_pages(Document& doc, PageSource& source)
{
    RenderState& r = doc.render;
    r.failed = false;
    format_date_text(doc.now(), r.date_text);
    for (int index = 0; index < source.page_count(); ++index)
        if (!write_page(doc, source, index)) {
            r.page_out.reset();  // a page left unfinished is not kept
            r.page_file = nullptr;
            r.page_started = false;
            return false;
        }
    return true;
}

}  // namespace kivo
