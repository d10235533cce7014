#include "document/page_png.h"

#include <png.h>
#include <pthread.h>

#include <GlobalParams.h>
#include <Object.h>
#include <PDFDoc.h>
#include <Page.h>
#include <SplashOutputDev.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <mutex>

#include "coding/mh_decoder.h"
#include "coding/page_geometry.h"
#include "document/import.h"
#include "document/page_store.h"

namespace kivo {

namespace {

void append_png_bytes(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), size);
}

// libpng's write of `image` into `out`; false when libpng gave up.
bool write_png(const GreyImage& image, std::string& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y)
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(&image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width)]);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, append_png_bytes, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Pages are mostly white: a fast level packs them nearly as well.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Rows kept by the MH decoder, appended to a page.
struct PageLines final : LineSink {
    BitImage* page;
    void accept_line(const MhDecoder& d) override {
        std::uint8_t line[scan_line_bytes];
        mh_line_dots(d, line);
        page->bits.insert(page->bits.end(), line, line + scan_line_bytes);
        ++page->height;
    }
};

// poppler is used by one thread at a time: its documents and renderer are
// made and dropped under this lock. A fork waits for it too, so that a child
// (kivod's preparation of a submission, which opens PDFs) never starts with
// poppler's own locks held by a thread that is not there.
std::mutex pdf_lock;
[[maybe_unused]] const int fork_waits_for_pdf =
    pthread_atfork([] { pdf_lock.lock(); }, [] { pdf_lock.unlock(); }, [] { pdf_lock.unlock(); });

// The page's fax image: the one image of the page's resources, a whole
// 1728-dot scan line wide, one bit a pel, CCITT fax data read as PDF reads
// it by default (0 black). Its lines, 0 when the page has no such image.
int fax_image_lines(Page& page, Object& image) {
    Dict* resources = page.getResourceDict();
    if (resources == nullptr) return 0;
    Object xobjects = resources->lookup("XObject");
    if (!xobjects.isDict() || xobjects.dictGetLength() != 1) return 0;
    image = xobjects.dictGetVal(0);
    if (!image.isStream()) return 0;
    Dict* dict = image.streamGetDict();
    Object width = dict->lookup("Width"), height = dict->lookup("Height"), bits = dict->lookup("BitsPerComponent");
    Object filter = dict->lookup("Filter"), decode = dict->lookup("Decode"), mask = dict->lookup("ImageMask");
    Object params = dict->lookup("DecodeParms");
    const bool black_is_1 =
        params.isDict() && params.dictLookup("BlackIs1").isBool() && params.dictLookup("BlackIs1").getBool();
    if (!width.isInt() || width.getInt() != scan_line_dots || !height.isInt() || !bits.isInt() || bits.getInt() != 1 ||
        !filter.isName("CCITTFaxDecode") || !decode.isNull() || !mask.isNull() || black_is_1)
        return 0;
    return height.getInt() > 0 && height.getInt() <= 20000 ? height.getInt() : 0;
}

// The fax image's pels, decoded from its stream as they are: no drawing,
// no scaling.
bool decode_fax_image(Object& image, int lines, BitImage& page) {
    Stream* stream = image.getStream();
    stream->reset();
    page = BitImage{};
    page.width = scan_line_dots;
    page.height = lines;
    page.stride = scan_line_bytes;
    page.bits.resize(page.stride * static_cast<std::size_t>(lines));
    const int got = stream->doGetChars(static_cast<int>(page.bits.size()), page.bits.data());
    stream->close();
    if (got != static_cast<int>(page.bits.size())) return false;
    // PDF's 0 is black; the page's 1 is.
    for (std::uint8_t& b : page.bits) b = static_cast<std::uint8_t>(~b);
    return true;
}

std::unique_ptr<PDFDoc> open_locked(const std::string& path, std::string& error) {
    start_poppler();
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path));
    if (!doc->isOk()) {
        error = "it is damaged or not a PDF";
        return nullptr;
    }
    return doc;
}

}  // namespace

std::string page_png(const BitImage& page, double lines_per_inch, int width) {
    if (page.width <= 0 || page.height <= 0 || width <= 0 || lines_per_inch <= 0) return {};
    const double height_in = page.height / lines_per_inch, width_in = page.width / double(nominal_dots_per_inch);
    const int height = std::max(1, static_cast<int>(std::lround(width * height_in / width_in)));
    // A picture much smaller than the page is first reduced by whole blocks
    // of pels (their black counted), to no less than twice its size, so a
    // thumbnail does not cost a grey copy of the whole page; the area
    // average to the exact size follows.
    const int bx = std::max(1, page.width / (2 * width)), by = std::max(1, page.height / (2 * height));
    GreyImage grey((page.width + bx - 1) / bx, (page.height + by - 1) / by);
    std::vector<int> black(static_cast<std::size_t>(grey.width));
    for (int gy = 0; gy < grey.height; ++gy) {
        std::fill(black.begin(), black.end(), 0);
        const int y_end = std::min(page.height, (gy + 1) * by);
        for (int y = gy * by; y < y_end; ++y) {
            const std::uint8_t* row = page.row(y);
            for (int xb = 0; xb * 8 < page.width; ++xb) {
                if (row[xb] == 0) continue;  // mostly white paper
                for (int x = xb * 8; x < std::min(page.width, xb * 8 + 8); ++x)
                    if ((row[xb] & (0x80 >> (x & 7))) != 0) ++black[static_cast<std::size_t>(x / bx)];
            }
        }
        for (int gx = 0; gx < grey.width; ++gx) {
            const int area = (std::min(page.width, (gx + 1) * bx) - gx * bx) * (y_end - gy * by);
            grey.at(gx, gy) =
                static_cast<std::uint8_t>(255 - (255 * black[static_cast<std::size_t>(gx)] + area / 2) / area);
        }
    }
    std::string png;
    if (!write_png(grey.width == width && grey.height == height ? grey : scale_area(grey, width, height), png))
        return {};
    return png;
}

bool read_page_file_bits(const std::string& path, BitImage& page, double& lines_per_inch, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "the page file can not be read";
        return false;
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::rewind(f);
    if (size < 0 || size > page_file_max) {
        std::fclose(f);
        error = "not a page file";
        return false;
    }
    page = BitImage{};
    page.width = scan_line_dots;
    page.stride = scan_line_bytes;
    PageLines lines;
    lines.page = &page;
    auto decoder = std::make_unique<MhDecoder>();
    mh_decode_page(*decoder, f, lines);
    std::fclose(f);
    if (page.height == 0) {
        error = "the page file holds no lines";
        return false;
    }
    lines_per_inch = page.height > 1600 ? nominal_fine_lines_per_inch : nominal_standard_lines_per_inch;
    return true;
}

int pdf_page_count(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> hold(pdf_lock);
    const std::unique_ptr<PDFDoc> doc = open_locked(path, error);
    return doc ? doc->getNumPages() : -1;
}

bool read_pdf_page_bits(const std::string& path, int n, BitImage& page, double& lines_per_inch, std::string& error) {
    std::lock_guard<std::mutex> hold(pdf_lock);
    const std::unique_ptr<PDFDoc> doc = open_locked(path, error);
    if (!doc) return false;
    Page* p = n >= 1 && n <= doc->getNumPages() ? doc->getPage(n) : nullptr;
    if (p == nullptr) {
        error = "no page " + std::to_string(n);
        return false;
    }
    const PDFRectangle* box = p->getCropBox();
    const double width_in = (box->x2 - box->x1) / 72.0, height_in = (box->y2 - box->y1) / 72.0;
    if (!(width_in > 0 && height_in > 0 && width_in < 200 && height_in < 200)) {
        error = "page " + std::to_string(n) + " has no size";
        return false;
    }
    double xres, yres;
    int lines;
    Object image;
    if (const int image_lines = fax_image_lines(*p, image); image_lines > 0 && p->getRotate() == 0) {
        // A fax image filling the page (a received fax): its own pels at
        // its own resolution.
        const double lpi = image_lines / height_in;
        lines_per_inch = std::fabs(lpi - nominal_fine_lines_per_inch) < std::fabs(lpi - nominal_standard_lines_per_inch)
                             ? nominal_fine_lines_per_inch
                             : nominal_standard_lines_per_inch;
        if (decode_fax_image(image, image_lines, page)) return true;
        lines = image_lines;
        xres = nominal_dots_per_inch;
        yres = lines_per_inch;
    } else {
        lines_per_inch = nominal_fine_lines_per_inch;
        const bool turned = p->getRotate() == 90 || p->getRotate() == 270;
        const double shown_w = turned ? height_in : width_in, shown_h = turned ? width_in : height_in;
        xres = scan_line_dots / shown_w;
        yres = xres * nominal_fine_lines_per_inch / nominal_dots_per_inch;
        lines = static_cast<int>(std::lround(shown_h * yres));
    }
    if (lines <= 0 || lines > 20000) {
        error = "page " + std::to_string(n) + " is too long";
        return false;
    }
    SplashColor paper;
    paper[0] = paper[1] = paper[2] = 0xff;
    SplashOutputDev out(splashModeMono1, 4, false, paper);
    out.startDoc(doc.get());
    doc->displayPageSlice(&out, n, xres, yres, 0, false, true, false, 0, 0, scan_line_dots, lines);
    SplashBitmap* bitmap = out.getBitmap();
    if (bitmap == nullptr || bitmap->getWidth() < scan_line_dots || bitmap->getHeight() < lines) {
        error = "page " + std::to_string(n) + " could not be drawn";
        return false;
    }
    page = BitImage{};
    page.width = scan_line_dots;
    page.height = lines;
    page.stride = scan_line_bytes;
    page.bits.resize(page.stride * static_cast<std::size_t>(lines));
    for (int y = 0; y < lines; ++y) {
        const std::uint8_t* row = bitmap->getDataPtr() + static_cast<std::ptrdiff_t>(y) * bitmap->getRowSize();
        // Splash's 1 is white.
        place_scan_line(row, scan_line_dots, 0, true, page.bits.data() + static_cast<std::size_t>(y) * page.stride);
    }
    return true;
}

}  // namespace kivo
