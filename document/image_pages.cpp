#include "document/image_pages.h"

#include "document/page_coder.h"
#include "document/render.h"
#include "platform/output_file.h"

#include <cstdio>
#include <functional>

namespace kivo {
namespace {

bool has_title_head(const Document& doc) { return doc.config.top_line != 0; }

// Where page `index` of `source` goes on the fax page.
using PageFitter = std::function<bool(PageSource& source, int index, PageFit& fit, std::string& error)>;

// The fitting of this run's pages, as a function that reads nothing of the
// run (pages are fitted by the workers that draw them).
PageFitter imported_page_fitter(const Document& doc) {
    const bool fine = fine_resolution(doc.layout);
    const int head = has_title_head(doc) ? title_head_lines(doc) : 0;
    const int lines_free = (fine ? a4_lines_fine : a4_lines_standard) - head;
    return [fine, lines_free](PageSource& source, int index, PageFit& fit, std::string& error) {
        PageSize size;
        if (!source.page_size(index, size, error)) return false;
        fit = fit_page(size, fine, lines_free);
        return true;
    };
}

// The scan line as dots (1 = black) onto `dots`, when they are kept for tests.
void keep_scan_line(std::vector<std::uint8_t>* dots, const std::uint8_t* line) {
    if (dots == nullptr) return;
    const std::size_t start = dots->size();
    dots->resize(start + scan_line_dots, 0);
    for (int x = 0; x < scan_line_dots; ++x)
        (*dots)[start + static_cast<std::size_t>(x)] = (line[x >> 3] >> (7 - (x & 7))) & 1;
}

// Black and white by the page's threshold, or dithered, or as drawn in
// black and white, one scan line at a time.
void code_page_lines(BitWriter& w, const DrawnPage& page, const PageFit& fit, bool dither,
                     std::vector<std::uint8_t>* dots) {
    if (page.bilevel) {
        for (int y = 0; y < page.bits.height; ++y) {
            encode_scan_line(w, page.bits.row(y));
            keep_scan_line(dots, page.bits.row(y));
        }
        return;
    }
    const GreyImage& grey = page.grey;
    std::uint8_t line[scan_line_dots / 8];
    const int threshold = dither ? 0 : text_threshold(grey);
    const std::vector<std::uint8_t> pels = dither ? to_black_and_white(grey, true) : std::vector<std::uint8_t>();
    for (int y = 0; y < fit.height; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(fit.width);
        if (dither)
            pack_scan_line(&pels[row], fit.width, fit.left, line);
        else
            threshold_scan_line(&grey.pixels[row], fit.width, fit.left, threshold, line);
        encode_scan_line(w, line);
        keep_scan_line(dots, line);
    }
}

void report(const Document& doc, const std::string& error) {
    std::printf("\a%s can not be faxed: %s\n", doc.input.found_name.c_str(), error.c_str());
    std::fflush(stdout);
}

// Draws a page and codes its scan lines into memory: the work that may run
// on any thread, reading nothing of the run but these values.
PagePreparer page_preparer(const Document& doc) {
    const PageFitter fit_of = imported_page_fitter(doc);
    const bool dither = doc.render.dither;
    const bool keep = doc.drawn_watch != nullptr;
    return [fit_of, dither, keep](PageSource& source, int index, PreparedPage& out) {
        PageFit fit;
        DrawnPage page;
        out.ok = fit_of(source, index, fit, out.error) && source.draw(index, fit, dither, page, out.error);
        out.lines.out.reserve(1 << 16);  // a page of text codes to about 50 kB
        if (out.ok) code_page_lines(out.lines, page, fit, dither, keep ? &out.dots : nullptr);
    };
}

// One page file: the title head, then the page's coded lines (false after
// printing why).
bool write_page(Document& doc, const PreparedPage& page) {
    if (!open_page(doc)) return false;
    // The renames of the document's pages are made durable together, once
    // they are all in place (write_imported_pages).
    doc.render.page_out->defer_directory_sync();
    if (has_title_head(doc)) write_title_head(doc);
    append_coded_lines(doc.render.writer, page.lines);
    if (doc.drawn_watch)
        for (std::size_t at = 0; at + scan_line_dots <= page.dots.size(); at += scan_line_dots)
            doc.drawn_watch->scan_line(&page.dots[at]);
    close_page(doc);
    return !doc.render.failed;
}

}  // namespace

bool fit_imported_page(const Document& doc, PageSource& source, int index, PageFit& fit, std::string& error) {
    return imported_page_fitter(doc)(source, index, fit, error);
}

bool write_imported_pages(Document& doc, PageSource& source, const SourceOpener& open_more, int workers) {
    RenderState& r = doc.render;
    r.failed = false;
    format_date_text(doc.now(), r.date_text);
    const int pages = source.page_count();
    PrepareAhead ahead(source, open_more, workers, page_preparer(doc));
    bool ok = true;
    for (int index = 0; ok && index < pages; ++index) {
        const PreparedPage page = ahead.take(index);
        if (!page.ok) report(doc, page.error);
        ok = page.ok && write_page(doc, page);
    }
    if (!ok) {
        r.page_out.reset();  // a page left unfinished is not kept
        r.page_file = nullptr;
        r.page_started = false;
    }
    sync_directory(doc.input.directory);
    return ok;
}

}  // namespace kivo
