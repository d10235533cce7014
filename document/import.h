// Documents that are not text: recognised by their first bytes, opened
// through the library made for them, and read one page at a time so that
// memory stays bounded by one page whatever the page count.
#pragma once

#include "document/raster.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace kivo {

// The most pels an imported image may have: far above a scan of an A3 page
// at 600 dpi; a larger image is a damaged header or a file meant to exhaust
// memory.
inline constexpr double max_pels = 200e6;

enum class DocumentKind { text, pdf, tiff, png, jpeg, pnm, postscript, eps };

// By content, never by name: %PDF-, the TIFF byte orders, the PNG and JPEG
// signatures, P1..P6, %!PS (with EPSF- in its first line: EPS) and the
// binary header of an EPS with a preview. Anything else is text, or
// nothing kivo can fax (see text_check.h).
DocumentKind detect_kind(const std::uint8_t* head, std::size_t size);
// Reads the first bytes of an open file (and rewinds it).
DocumentKind detect_kind(std::FILE* file);
const char* kind_name(DocumentKind kind);

// A page as a source draws it for the fax: in grey, `fit.width` by
// `fit.height`, or (bilevel) straight in black and white as whole 1728-dot
// scan lines with the page at `fit.left`.
struct DrawnPage {
    bool bilevel = false;
    GreyImage grey;
    BitImage bits;
};

class PageSource {
public:
    virtual ~PageSource() = default;
    virtual int page_count() const = 0;
    // The size of page `index` (from 0) as the document shows it.
    virtual bool page_size(int index, PageSize& size, std::string& error) = 0;
    // Page `index` drawn in grey exactly fit.width x fit.height, turned first
    // when fit.turn.
    virtual bool render(int index, const PageFit& fit, GreyImage& out, std::string& error) = 0;
    // Page `index` drawn for the fax: straight in black and white where the
    // source can and the result is what the threshold would make of grey,
    // else in grey as render() draws it (always for `dither`: error
    // diffusion needs the grey).
    virtual bool draw(int index, const PageFit& fit, bool dither, DrawnPage& out, std::string& error);
};

// poppler's process-wide settings, made once (whichever part of the
// program opens a PDF first, from whichever thread).
void start_poppler();

// Opens `path` as a document of `kind`; null with the reason in `error`
// ("it is protected by a password", "it is damaged or not a PDF", ...).
std::unique_ptr<PageSource> open_pdf(const std::string& path, std::string& error);
std::unique_ptr<PageSource> open_tiff(const std::string& path, std::string& error);
std::unique_ptr<PageSource> open_png(const std::string& path, std::string& error);
std::unique_ptr<PageSource> open_jpeg(const std::string& path, std::string& error);
std::unique_ptr<PageSource> open_pnm(const std::string& path, std::string& error);
// PostScript and EPS, drawn by Ghostscript run as a child into a raw
// bitmap stream at 204 x 196 dpi; with `max_pages` above 0 it draws at most
// one page more than that, enough to tell that the document is past the
// limit. An EPS is a picture: its bounding box is its page, as an image's
// size is.
std::unique_ptr<PageSource> open_postscript(const std::string& path, bool eps, int max_pages, std::string& error);
// The pages of the last PostScript drawn are kept for the next open of
// the same file (counting, then writing the pages); this lets them go
// once no source reads them.
void release_drawn_postscript();
// `max_pages` bounds only the documents whose pages are made by a child.
std::unique_ptr<PageSource> open_document(DocumentKind kind, const std::string& path, std::string& error,
                                          int max_pages = 0);

// A source of one or more images held whole, one at a time: the images'
// own loader fills `loaded` for an index; rendering turns and scales it.
class ImageSource : public PageSource {
public:
    bool page_size(int index, PageSize& size, std::string& error) override;
    bool render(int index, const PageFit& fit, GreyImage& out, std::string& error) override;

protected:
    // Loads image `index` into loaded/loaded_size.
    virtual bool load(int index, std::string& error) = 0;
    GreyImage loaded;
    PageSize loaded_size;

private:
    bool ensure(int index, std::string& error);
    int loaded_index = -1;
};

// Loads the one image of the file at `path` into `image`, with its size as
// the file gives it; false with the reason in `error`.
using ImageLoader = bool (*)(const std::string& path, GreyImage& image, PageSize& size, std::string& error);

// A document of one image (JPEG, PNG, PNM): loaded by `load` when opened,
// so that a file that cannot be read is refused before any page is made.
std::unique_ptr<PageSource> open_single_image(const std::string& path, ImageLoader load, std::string& error);

// The physical size of an image of w x h pels at the given dots per inch;
// without a resolution, only its proportions (square pels).
PageSize image_page_size(int w, int h, double xdpi, double ydpi);

}  // namespace kivo
