// A received fax as one PDF file: each kept page is an image whose data is
// the page's good lines coded again as CCITT fax data (one-dimensional MH,
// the PDF CCITTFaxDecode filter), so lines the decoder dropped never reach
// the file. The page size comes from the resolution: 204 dots per inch
// across, 98 or 196 lines per inch down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coding/mh.h"
#include "coding/mh_decoder.h"

namespace kivo {

struct PdfPage {
    BitWriter bits;  // the coded lines, in memory, first bit in bit 0
    int lines = 0;
    bool fine = false;  // fine resolution (196 lines per inch), else normal (98)
    // A page of text instead of an image: these lines, top down, in a
    // fixed-width font on an A4 page the fax's width across (printable
    // ASCII; any other byte is drawn as '?').
    std::vector<std::string> text{};
};

struct PdfDocument {
    std::vector<PdfPage> pages;
};

// Starts a page at fine or normal resolution; its lines go to the last page
// until the next begins.
void pdf_begin_page(PdfDocument& pdf, bool fine);
// Codes the decoder's current line onto the last page.
void pdf_add_line(PdfDocument& pdf, const MhDecoder& decoder);
// Adds a page of text lines (see PdfPage::text).
void pdf_add_text_page(PdfDocument& pdf, std::vector<std::string> lines);
// Drops the last page (one that decoded to no image).
void pdf_drop_page(PdfDocument& pdf);

// The page size in points, as text with four decimals, cut rather than
// rounded so that a renderer at the page's own resolution gets exactly
// `dots` pixels whether it rounds up or to the nearest.
std::string pdf_points(int dots, int dots_per_inch);

// The whole file: header, catalog, page tree, and per page its page
// object, content stream and image, then the cross-reference table.
std::string pdf_file_bytes(const PdfDocument& pdf);

// Writes the file to `name` through a temporary file that replaces `name`
// only when complete. False with a one-line reason in `error`.
bool pdf_write(const PdfDocument& pdf, const std::string& name, std::string& error);

}  // namespace kivo
