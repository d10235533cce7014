/*
 * Picks a document's kind by testing its first bytes against a table of signatures, names the kind
 * for messages, and opens it with the table's opener, while PostScript and EPS go to a child-drawn
 * source instead. ImageSource holds one loaded image at a time. Both page_size and render pass
 * through ensure, which loads only when the index changes, so asking a page's size and then
 * rendering it loads the file once. open_single_image asks for the size at once, so the image is
 * read when the document is opened.
 */
#include "document/import.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace kivo {
namespace {

// The first bytes of a file, as the kinds' signatures test them.
struct Head {
    const std::uint8_t* bytes;
    std::size_t size;
    // Checks the size first: a file shorter than the signature never matches.
    bool starts(std::string_view magic) const {
        return size >= magic.size() && std::memcmp(bytes, magic.data(), magic.size()) == 0;
    }
};

// P1..P6 followed by white space: a netpbm bitmap, grey map or pixmap.
bool is_pnm(Head h) {
    // The NUL test is needed because strchr also finds the string's terminating NUL, which would
    // let a zero third byte pass as white space.
    return h.size >= 3 && h.bytes[0] == 'P' && h.bytes[1] >= '1' && h.bytes[1] <= '6' && h.bytes[2] != '\0' &&
           std::strchr(" \t\r\n", h.bytes[2]) != nullptr;
}

// %!PS-Adobe-N.N EPSF-N.N in the first line: an encapsulated page.
bool is_eps_text(Head h) {
    if (!h.starts("%!PS-Adobe-")) return false;
    const std::string_view head(reinterpret_cast<const char*>(h.bytes), h.size);
    // With no line end within the bytes read, find_first_of gives npos and the whole head counts
    // as the first line.
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    return line.find(" EPSF-") != std::string_view::npos;
}

// One row per kind of document: its signature, its name in messages and
// what opens it. Text has neither signature nor opener: it is whatever no
// other row claims.
struct KindRow {
    DocumentKind kind;
    const char* name;
    bool (*matches)(Head head);
    std::unique_ptr<PageSource> (*open)(const std::string& path, std::string& error);
};

// The first matching row wins. EPS sits before PostScript because an EPS header also starts with
// %!PS, and text comes last because row_of falls back to the last row.
constexpr KindRow kinds[] = {
    {DocumentKind::pdf, "PDF", [](Head h) { return h.starts("%PDF-"); }, open_pdf},
    {DocumentKind::tiff, "TIFF",
     [](Head h) {
         // The explicit length of 4 keeps the zero byte, which a plain literal would end at.
         return h.starts({"II*\0", 4}) || h.starts({"MM\0*", 4});
     },
     open_tiff},
    {DocumentKind::png, "PNG", [](Head h) { return h.starts("\x89PNG\r\n\x1a\n"); }, open_png},
    {DocumentKind::jpeg, "JPEG", [](Head h) { return h.starts("\xff\xd8\xff"); }, open_jpeg},
    {DocumentKind::pnm, "PNM", is_pnm, open_pnm},
    {DocumentKind::eps, "EPS", [](Head h) { return is_eps_text(h) || h.starts("\xc5\xd0\xd3\xc6"); }, nullptr},
    {DocumentKind::postscript, "PostScript", [](Head h) { return h.starts("%!PS"); }, nullptr},
    {DocumentKind::text, "text", nullptr, nullptr},
};

const KindRow& row_of(DocumentKind kind) {
    for (const KindRow& row : kinds)
        if (row.kind == kind) return row;
    return kinds[std::size(kinds) - 1];
}

}  // namespace

DocumentKind detect_kind(const std::uint8_t* head, std::size_t size) {
    for (const KindRow& row : kinds)
        if (row.matches != nullptr && row.matches(Head{head, size})) return row.kind;
    return DocumentKind::text;
}

DocumentKind detect_kind(std::FILE* file) {
    // Only these 64 bytes are seen, so an EPSF- that lies past them leaves an EPS detected as
    // PostScript.
    std::uint8_t head[64];
    std::rewind(file);
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::rewind(file);
    return detect_kind(head, got);
}

const char* kind_name(DocumentKind kind) { return row_of(kind).name; }

std::unique_ptr<PageSource> open_document(DocumentKind kind, const std::string& path, std::string& error,
                                          int max_pages) {
    // These two are handled apart from the table, whose rows hold no opener for them, because
    // their opener also takes the EPS flag and max_pages.
    if (kind == DocumentKind::postscript || kind == DocumentKind::eps)
        return open_postscript(path, kind == DocumentKind::eps, max_pages, error);
    const KindRow& row = row_of(kind);
    if (row.open == nullptr) {
        error = "it is text";
        return nullptr;
    }
    return row.open(path, error);
}

PageSize image_page_size(int w, int h, double xdpi, double ydpi) {
    PageSize size;
    // At 200 dpi, 1700 x 2200 pels give 8.5 x 11 in. With no usable resolution, the pel counts
    // stand in as the size and only the proportions count.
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

// This default ignores dither and always draws in grey.
bool PageSource::draw(int index, const PageFit& fit, bool, DrawnPage& out, std::string& error) {
    out.bilevel = false;
    out.bits = BitImage();
    return render(index, fit, out.grey, error);
}

namespace {

class SingleImageSource : public ImageSource {
public:
    SingleImageSource(std::string p, ImageLoader l) : path(std::move(p)), loader(l) {}
    int page_count() const override { return 1; }

protected:
    // The index is ignored, since there is only page 0.
    bool load(int, std::string& error) override { return loader(path, loaded, loaded_size, error); }

private:
    std::string path;
    ImageLoader loader;
};

}  // namespace

std::unique_ptr<PageSource> open_single_image(const std::string& path, ImageLoader load, std::string& error) {
    auto source = std::make_unique<SingleImageSource>(path, load);
    PageSize size;
    if (!source->page_size(0, size, error)) return nullptr;
    return source;
}

bool ImageSource::ensure(int index, std::string& error) {
    if (index == loaded_index) return true;
    // Clearing before loading means a failed load leaves no stale image behind, and the index of
    // -1 makes the next call try again.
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

bool ImageSource::page_size(int index, PageSize& size, std::string& error) {
    if (!ensure(index, error)) return false;
    size = loaded_size;
    return true;
}

bool ImageSource::render(int index, const PageFit& fit, GreyImage& out, std::string& error) {
    if (!ensure(index, error)) return false;
    // Exactly the native size: the image is copied with no scaling.
    if (fit.native && loaded.width == fit.width && loaded.height == fit.height) {
        out = loaded;
        return true;
    }
    // The image is turned before scaling, so fit.width and fit.height describe the turned image.
    out = scale_area(fit.turn ? turn_counterclockwise(loaded) : loaded, fit.width, fit.height);
    return true;
}

}  // namespace kivo
