// PDF pages through poppler's own document and Splash renderer, each drawn
// straight at the fax page's own resolution, so no page is ever held larger
// than it is sent. A source keeps one renderer for all its pages, begun
// once for the document, so the fonts a page loads and the glyphs it
// rasterises are there for the next page.
// A page is drawn in black and white first, which takes a fraction of the
// time of grey; a page that shows grey or colour (its pels then come out of
// the halftone screen) is drawn again in grey for the threshold.
#include "document/import.h"
#include "document/layout.h"

#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <goo/GooString.h>
#include <goo/gmem.h>
#include <splash/Splash.h>
#include <splash/SplashBitmap.h>
#include <splash/SplashFont.h>
#include <splash/SplashGlyphBitmap.h>
#include <splash/SplashMath.h>
#include <splash/SplashPattern.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace kivo {

// poppler's settings for the whole process (font lookup, character maps),
// made once, before the first document, whichever thread opens it. Its
// complaints about a damaged file would go to stderr: the run says once,
// in its own words, what is wrong with the document.
void start_poppler() {
    static std::once_flag started;
    std::call_once(started, [] {
        globalParams = std::make_unique<GlobalParams>();
        setErrorCallback([](ErrorCategory, Goffset, const char*) {});
    });
}

namespace {

bool quarter_turned(int rotate) { return rotate == 90 || rotate == 270; }

// More pels than this that only a halftone screen makes (halftone_pels),
// and the page holds grey or colour: about a square centimetre of a light
// tint. Pages of text down to 5 points show fewer than half as many.
constexpr long halftone_limit = 256;

// Splash draws a glyph a pel at a time through its general paint pipe,
// which in black and white was half of all the time a page of text took.
// A glyph filled in solid black, opaque, wholly inside the clip and the
// page, comes out as the glyph's own bits cleared in the page's rows (1 is
// white): this renderer copies them a byte at a time. Any other glyph
// (grey, transparent, clipped, stroked or used as a clip, on a group's
// bitmap) goes through Splash as before. The glyph is the same one from
// the same cache at the same place, so the page is the same.
class BilevelOutput : public SplashOutputDev {
public:
    using SplashOutputDev::SplashOutputDev;

    void startPage(int page, GfxState* state, XRef* xref) override {
        SplashOutputDev::startPage(page, state, xref);
        font_stale = true;
    }
    void updateAll(GfxState* state) override {
        SplashOutputDev::updateAll(state);
        font_stale = true;
    }
    void updateFont(GfxState* state) override {
        SplashOutputDev::updateFont(state);
        font_stale = true;
    }
    void restoreState(GfxState* state) override {
        SplashOutputDev::restoreState(state);
        font_stale = true;
    }
    void drawChar(GfxState* state, double x, double y, double dx, double dy, double origin_x, double origin_y,
                  CharCode code, int bytes, const Unicode* u, int u_len) override {
        if (!copy_glyph(state, x - origin_x, y - origin_y, code))
            SplashOutputDev::drawChar(state, x, y, dx, dy, origin_x, origin_y, code, bytes, u, u_len);
    }

private:
    // What Splash chooses its font by: the font, its size and text matrix,
    // the horizontal scaling and the page's transformation.
    struct FontKey {
        std::shared_ptr<GfxFont> font;
        std::array<double, 6> text{}, ctm{};
        double size = 0, scaling = 0;
        bool operator==(const FontKey& o) const {
            return font == o.font && text == o.text && ctm == o.ctm && size == o.size && scaling == o.scaling;
        }
    };
    static FontKey key_of(GfxState* state) {
        FontKey k;
        k.font = state->getFont();
        std::copy_n(state->getTextMat(), 6, k.text.begin());
        std::copy_n(state->getCTM(), 6, k.ctm.begin());
        k.size = state->getFontSize();
        k.scaling = state->getHorizScaling();
        return k;
    }
    SplashFont* current_font(GfxState* state) {
        FontKey k = key_of(state);
        if (font_stale || !(k == font_key)) {
            doUpdateFont(state);
            font_key = std::move(k);
            font_stale = false;
        }
        return getCurrentFont();
    }
    bool solid_black_fill(GfxState* state) {
        Splash* splash = getSplash();
        SplashBitmap* bitmap = getBitmap();
        if (splash == nullptr || bitmap == nullptr || bitmap->getMode() != splashModeMono1 ||
            bitmap->getAlphaPtr() != nullptr)
            return false;
        if (state->getRender() != 0 || state->getFillColorSpace()->isNonMarking()) return false;
        Function** transfer = state->getTransfer();
        for (int i = 0; i < 4; ++i)
            if (transfer[i] != nullptr) return false;
        if (splash->getFillAlpha() != 1 || splash->getSoftMask() != nullptr || splash->getBlendFunc() != nullptr ||
            splash->getInNonIsolatedGroup())
            return false;
        SplashPattern* pattern = splash->getFillPattern();
        SplashColor colour;
        return pattern != nullptr && pattern->isStatic() && pattern->getColor(0, 0, colour) && colour[0] == 0;
    }
    // The glyph from the font's cache. libpoppler exports no type
    // information for SplashFont, which the undefined-behaviour
    // sanitizer's check of the object's dynamic type would need.
    __attribute__((no_sanitize("vptr"))) static bool glyph_of(SplashFont& font, int c, int x_frac, int y_frac, int x0,
                                                              int y0, SplashClip* clip, SplashGlyphBitmap& glyph,
                                                              SplashClipResult& result) {
        return font.getGlyph(c, x_frac, y_frac, &glyph, x0, y0, clip, &result);
    }
    bool copy_glyph(GfxState* state, double x, double y, CharCode code) {
        if (!solid_black_fill(state)) return false;
        SplashFont* font = current_font(state);
        if (font == nullptr) return false;
        Splash* splash = getSplash();
        // As Splash places a glyph: the origin through the matrix, the
        // fraction of a pel in quarters (a black-and-white glyph has none).
        const SplashCoord* m = splash->getMatrix();
        const SplashCoord xt = m[0] * x + m[2] * y + m[4], yt = m[1] * x + m[3] * y + m[5];
        const int x0 = splashFloor(xt), y0 = splashFloor(yt);
        const int x_frac = splashFloor((xt - x0) * splashFontFraction);
        const int y_frac = splashFloor((yt - y0) * splashFontFraction);
        SplashGlyphBitmap glyph;
        SplashClipResult clip;
        if (!glyph_of(*font, static_cast<int>(code), x_frac, y_frac, x0, y0, splash->getClip(), glyph, clip))
            return true;  // no glyph: Splash draws nothing either
        const std::unique_ptr<unsigned char, void (*)(void*)> owned(glyph.freeData ? glyph.data : nullptr, gfree);
        SplashBitmap* page = getBitmap();
        const int left = x0 - glyph.x, top = y0 - glyph.y;
        if (clip == splashClipAllOutside) return true;
        if (clip != splashClipAllInside || glyph.aa || left < 0 || top < 0 || left + glyph.w > page->getWidth() ||
            top + glyph.h > page->getHeight())
            return false;
        const int glyph_row = (glyph.w + 7) / 8, shift = left & 7;
        const unsigned last = glyph.w % 8 == 0 ? 0xffu : (0xffu << (8 - glyph.w % 8)) & 0xffu;
        for (int yy = 0; yy < glyph.h; ++yy) {
            const unsigned char* from = glyph.data + static_cast<std::ptrdiff_t>(yy) * glyph_row;
            unsigned char* to =
                page->getDataPtr() + static_cast<std::ptrdiff_t>(top + yy) * page->getRowSize() + left / 8;
            for (int k = 0; k < glyph_row; ++k) {
                const unsigned ink = from[k] & (k + 1 == glyph_row ? last : 0xffu);
                if (ink == 0) continue;
                to[k] = static_cast<unsigned char>(to[k] & ~(ink >> shift));
                // Bits that spill into the next byte lie inside the page.
                const unsigned spill = (ink << (8 - shift)) & 0xffu;
                if (shift != 0 && spill != 0) to[k + 1] = static_cast<unsigned char>(to[k + 1] & ~spill);
            }
        }
        return true;
    }

    bool font_stale = true;
    FontKey font_key;
};

// A renderer drawing on white paper in `mode`, rows padded to 4 bytes,
// begun for `doc`. Shapes are drawn anti-aliased in grey, so that a line
// thinner than a dot shows as grey and the threshold keeps it (in black
// and white they are drawn as strokes at least a dot wide); glyphs are
// drawn by FreeType's black-and-white rasteriser, made for this output and
// a third faster than grey glyphs.
std::unique_ptr<SplashOutputDev> renderer(SplashColorMode mode, PDFDoc& doc) {
    SplashColor paper;
    paper[0] = paper[1] = paper[2] = 0xff;
    std::unique_ptr<SplashOutputDev> out;
    if (mode == splashModeMono1)
        out = std::make_unique<BilevelOutput>(mode, 4, false, paper);
    else
        out = std::make_unique<SplashOutputDev>(mode, 4, false, paper);
    out->setFontAntialias(false);
    out->setFreeTypeHinting(false, false);
    out->setVectorAntialias(true);
    out->startDoc(&doc);
    return out;
}

class PdfSource : public PageSource {
public:
    explicit PdfSource(std::unique_ptr<PDFDoc> d) : doc(std::move(d)) {}
    int page_count() const override { return doc->getNumPages(); }
    bool page_size(int index, PageSize& size, std::string& error) override;
    bool render(int index, const PageFit& fit, GreyImage& out, std::string& error) override;
    bool draw(int index, const PageFit& fit, bool dither, DrawnPage& out, std::string& error) override;

private:
    // Page `index` drawn by `out` at the fit's size; its bitmap, or null.
    SplashBitmap* draw_with(SplashOutputDev& out, int index, const PageFit& fit, std::string& error);
    bool draw_bilevel(int index, const PageFit& fit, BitImage& out, std::string& error);
    std::unique_ptr<PDFDoc> doc;
    std::unique_ptr<SplashOutputDev> bilevel;  // made on the first page drawn so
    std::unique_ptr<SplashOutputDev> grey;     // (a worker's source draws only its own)
};

bool PdfSource::page_size(int index, PageSize& size, std::string& error) {
    Page* page = index >= 0 && index < doc->getNumPages() ? doc->getPage(index + 1) : nullptr;
    if (page == nullptr) {
        error = "page " + std::to_string(index + 1) + " is damaged";
        return false;
    }
    const PDFRectangle* box = page->getCropBox();
    double w = (box->x2 - box->x1) / 72.0, h = (box->y2 - box->y1) / 72.0;
    if (quarter_turned(page->getRotate())) std::swap(w, h);
    if (!(w > 0 && h > 0)) {
        error = "page " + std::to_string(index + 1) + " has no size";
        return false;
    }
    size = PageSize();
    size.width_in = w;
    size.height_in = h;
    return true;
}

SplashBitmap* PdfSource::draw_with(SplashOutputDev& out, int index, const PageFit& fit, std::string& error) {
    PageSize size;
    if (!page_size(index, size, error)) return nullptr;
    // Dots per inch across and down the fax page (the renderer's
    // resolutions are those of the image it draws, after any turn).
    const double shown_w = fit.turn ? size.height_in : size.width_in;
    const double shown_h = fit.turn ? size.width_in : size.height_in;
    const double xres = fit.width / shown_w, yres = fit.height / shown_h;
    // The page's own rotation plus, for a turn, a quarter counterclockwise
    // (the renderer's rotation is clockwise, in degrees).
    const int rotate = fit.turn ? 270 : 0;
    doc->displayPageSlice(&out, index + 1, xres, yres, rotate, false, true, false, 0, 0, fit.width, fit.height);
    SplashBitmap* bitmap = out.getBitmap();
    if (bitmap == nullptr || bitmap->getWidth() < fit.width || bitmap->getHeight() < fit.height) {
        error = "page " + std::to_string(index + 1) + " could not be drawn";
        return nullptr;
    }
    return bitmap;
}

bool PdfSource::render(int index, const PageFit& fit, GreyImage& out, std::string& error) {
    if (!grey) grey = renderer(splashModeMono8, *doc);
    const SplashBitmap* bitmap = draw_with(*grey, index, fit, error);
    if (bitmap == nullptr) return false;
    out = GreyImage(fit.width, fit.height);
    for (int y = 0; y < fit.height; ++y)
        std::memcpy(&out.at(0, y), bitmap->getDataPtr() + static_cast<std::ptrdiff_t>(y) * bitmap->getRowSize(),
                    static_cast<std::size_t>(fit.width));
    return true;
}

bool PdfSource::draw_bilevel(int index, const PageFit& fit, BitImage& out, std::string& error) {
    if (!bilevel) bilevel = renderer(splashModeMono1, *doc);
    const SplashBitmap* bitmap = draw_with(*bilevel, index, fit, error);
    if (bitmap == nullptr) return false;
    out.width = scan_line_dots;
    out.height = fit.height;
    out.stride = scan_line_dots / 8;
    out.bits.resize(out.stride * static_cast<std::size_t>(fit.height));
    for (int y = 0; y < fit.height; ++y) {
        const std::uint8_t* row = bitmap->getDataPtr() + static_cast<std::ptrdiff_t>(y) * bitmap->getRowSize();
        // Splash's 1 is white.
        place_scan_line(row, fit.width, fit.left, true, out.bits.data() + static_cast<std::size_t>(y) * out.stride);
    }
    return true;
}

bool PdfSource::draw(int index, const PageFit& fit, bool dither, DrawnPage& out, std::string& error) {
    if (!dither) {
        out.grey = GreyImage();
        if (!draw_bilevel(index, fit, out.bits, error)) return false;
        out.bilevel = halftone_pels(out.bits) <= halftone_limit;
        if (out.bilevel) return true;
    }
    return PageSource::draw(index, fit, dither, out, error);
}

}  // namespace

std::unique_ptr<PageSource> open_pdf(const std::string& path, std::string& error) {
    start_poppler();
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path));
    if (!doc->isOk()) {
        error = doc->getErrorCode() == errEncrypted ? "it is protected by a password" : "it is damaged or not a PDF";
        return nullptr;
    }
    if (doc->getNumPages() <= 0) {
        error = "it has no pages";
        return nullptr;
    }
    return std::make_unique<PdfSource>(std::move(doc));
}

}  // namespace kivo
