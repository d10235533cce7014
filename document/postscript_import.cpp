// PostScript and EPS through Ghostscript, run as a child without a shell:
// it draws every page as a black-and-white bitmap at the fax's fine
// resolution and writes the pages one after another as a raw bitmap
// stream into a pipe, read as it comes while Ghostscript draws the next.
// Nothing is written to disk and no page is coded and decoded on the way.
// The child works within bounds (CPU and wall time, memory), and the
// stream is outside input, read within bounds of its own (the size of a
// page, the memory all pages take), so that a hostile file ends in a
// one-line refusal rather than a stalled or flooded preparation.
// The pages of the last file drawn are kept for the process, so that
// counting the pages and writing them (by several workers) draw them once.
#include "document/import.h"
#include "document/pbm_stream.h"

#include "coding/page_geometry.h"
#include "platform/process.h"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace kivo {
namespace {

// The largest page drawn: 60 inches either way; past it (a page size of
// yards) the document is refused.
constexpr int page_width_max = 60 * nominal_dots_per_inch;
constexpr int page_height_max = 60 * nominal_fine_lines_per_inch;
// All pages of a document together, white scan lines not counted: five
// hundred pages of close text take about half of it.
constexpr std::size_t pages_bytes_max = 256u << 20;

// A page as Ghostscript's fax devices would have made it: a width within a
// few dots of the scan line for A4 (1680 to 1736) or B4 (2000 to 2056) is
// made that width, cut or filled with white on the right.
int fax_width(int width) {
    if (width >= 1680 && width <= 1736) return scan_line_dots;
    if (width >= 2000 && width <= 2056) return 2048;
    return width;
}

// A drawn page kept with its white scan lines left out.
struct KeptPage {
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    std::vector<std::uint32_t> ink_row;  // 0 for white, else 1 + the row's place in `ink`
    std::vector<std::uint8_t> ink;
};

KeptPage keep_page(const BitImage& drawn) {
    KeptPage page;
    page.width = fax_width(drawn.width);
    page.height = drawn.height;
    page.stride = (static_cast<std::size_t>(page.width) + 7) / 8;
    page.ink_row.assign(static_cast<std::size_t>(page.height), 0);
    const std::size_t copy = std::min(page.stride, drawn.stride);
    std::vector<std::uint8_t> row(page.stride);
    for (int y = 0; y < drawn.height; ++y) {
        std::memcpy(row.data(), drawn.row(y), copy);
        // Cut to the new width: its last byte keeps only the pels within.
        const int spare = static_cast<int>(page.stride * 8) - page.width;
        if (page.width < drawn.width && spare > 0) row[page.stride - 1] &= static_cast<std::uint8_t>(0xFF << spare);
        if (std::all_of(row.begin(), row.end(), [](std::uint8_t b) { return b == 0; })) continue;
        page.ink_row[static_cast<std::size_t>(y)] = static_cast<std::uint32_t>(page.ink.size() / page.stride + 1);
        page.ink.insert(page.ink.end(), row.begin(), row.end());
    }
    page.ink.shrink_to_fit();
    return page;
}

BitImage page_bits(const KeptPage& page) {
    BitImage out;
    out.width = page.width;
    out.height = page.height;
    out.stride = page.stride;
    out.bits.assign(page.stride * static_cast<std::size_t>(page.height), 0);
    for (std::size_t y = 0; y < page.ink_row.size(); ++y)
        if (page.ink_row[y] != 0)
            std::memcpy(&out.bits[y * page.stride], &page.ink[(page.ink_row[y] - 1) * page.stride], page.stride);
    return out;
}

// The pages of one file as drawn.
struct DrawnPages {
    std::string path;
    long long size = 0;
    long long modified = 0;
    bool eps = false;
    int max_pages = 0;
    std::vector<KeptPage> pages;
    int count() const { return static_cast<int>(pages.size()); }
};

bool identity(const std::string& path, long long& size, long long& modified) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    size = st.st_size;
    modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

std::shared_ptr<DrawnPages> draw_pages(const std::string& path, bool eps, int max_pages, std::string& error) {
    auto drawn = std::make_shared<DrawnPages>();
    if (!identity(path, drawn->size, drawn->modified)) {
        error = "it can not be read";
        return nullptr;
    }
    drawn->path = path;
    drawn->max_pages = max_pages;
    drawn->eps = eps;
    // The pages to standard output; what the program itself prints goes
    // to standard error, so that it can not mix with them.
    std::vector<std::string> argv = {"gs",       "-dSAFER",         "-dBATCH",   "-dNOPAUSE",
                                     "-dQUIET",  "-sDEVICE=pbmraw", "-r204x196", "-sstdout=%stderr",
                                     "-sOutputFile=-"};
    if (eps) argv.push_back("-dEPSCrop");
    // A name that begins with '-' would be read as an option.
    argv.push_back(path.empty() || path[0] == '-' ? "./" + path : path);
    ChildLimits limits;
    // Half a minute to start and two seconds a page of the limit; without
    // a limit, ten minutes (a long document from the user's own desk).
    limits.cpu_seconds = max_pages > 0 ? 30 + 2L * max_pages : 600;
    limits.wall_seconds = 2 * limits.cpu_seconds;
    limits.memory_bytes = 2LL * 1024 * 1024 * 1024;
    std::size_t kept_bytes = 0;
    bool too_much = false;
    // Past the page limit, the first page beyond it is enough to say so.
    PbmStream stream(page_width_max, page_height_max, [&](BitImage&& page) {
        drawn->pages.push_back(keep_page(page));
        kept_bytes += drawn->pages.back().ink.size() + drawn->pages.back().ink_row.size() * 4;
        too_much = kept_bytes > pages_bytes_max;
        return !too_much && !(max_pages > 0 && drawn->count() > max_pages);
    });
    limits.output = [&stream](const unsigned char* bytes, std::size_t n) { return stream.feed(bytes, n); };
    std::string why;
    const int status = run_program_bounded(argv, {}, limits, why);
    if (max_pages > 0 && drawn->count() > max_pages) return drawn;
    if (status < 0) {
        error = "Ghostscript could not be run (" + why + ")";
        return nullptr;
    }
    if (too_much) {
        error = "its pages are too large";
        return nullptr;
    }
    if (!stream.error().empty()) {
        error = stream.error();
        return nullptr;
    }
    if (status == 128 + SIGXCPU || status == 128 + SIGKILL) {
        error = "drawing its pages took too long";
        return nullptr;
    }
    // An error in the program, or a file that is no PostScript, ends
    // Ghostscript with a status other than 0.
    if (status != 0) {
        error = "it is damaged or not PostScript";
        return nullptr;
    }
    if (!stream.finish()) {
        error = stream.error();
        return nullptr;
    }
    if (drawn->count() == 0) {
        error = "it has no pages";
        return nullptr;
    }
    return drawn;
}

std::mutex last_mutex;
std::shared_ptr<DrawnPages> last_drawn;  // guarded by last_mutex

std::shared_ptr<DrawnPages> pages_of(const std::string& path, bool eps, int max_pages, std::string& error) {
    const std::lock_guard<std::mutex> lock(last_mutex);
    long long size = 0, modified = 0;
    if (last_drawn && last_drawn->path == path && last_drawn->max_pages == max_pages && last_drawn->eps == eps &&
        identity(path, size, modified) && size == last_drawn->size && modified == last_drawn->modified)
        return last_drawn;
    last_drawn.reset();
    last_drawn = draw_pages(path, eps, max_pages, error);
    return last_drawn;
}

// Each page from the bits kept, unpacked when it is first asked for. A page
// of the fax's own width at the fax's resolution is taken line for line
// (straight in black and white); one scaled is worked out from its bits
// (scale_area_bits), in the same grey as a grey image of it would give.
class PostScriptSource : public PageSource {
public:
    explicit PostScriptSource(std::shared_ptr<DrawnPages> p) : drawn(std::move(p)) {}
    int page_count() const override { return drawn->count(); }
    bool page_size(int index, PageSize& size, std::string& error) override {
        if (!exists(index, error)) return false;
        const KeptPage& page = drawn->pages[static_cast<std::size_t>(index)];
        // Drawn at -r204x196: a page of the scan line's width is a fax page.
        size = image_page_size(page.width, page.height, nominal_dots_per_inch, nominal_fine_lines_per_inch);
        if (page.width == scan_line_dots) {
            size.native_lpi = nominal_fine_lines_per_inch;
            size.pixel_height = page.height;
        }
        return true;
    }
    bool render(int index, const PageFit& fit, GreyImage& out, std::string& error) override {
        const BitImage* page = open_page(index, error);
        if (page == nullptr) return false;
        if (fit.native && page->width == fit.width && page->height == fit.height)
            out = grey_of_bits(*page);
        else if (fit.turn)
            out = scale_area(turn_counterclockwise(grey_of_bits(*page)), fit.width, fit.height);
        else
            out = scale_area_bits(*page, fit.width, fit.height);
        return true;
    }
    bool draw(int index, const PageFit& fit, bool dither, DrawnPage& out, std::string& error) override {
        const BitImage* page = open_page(index, error);
        if (page == nullptr) return false;
        if (!dither && fit.native && fit.left == 0 && page->width == scan_line_dots && page->height == fit.height) {
            out.bilevel = true;
            out.grey = GreyImage();
            out.bits = *page;
            return true;
        }
        return PageSource::draw(index, fit, dither, out, error);
    }

private:
    bool exists(int index, std::string& error) const {
        if (index >= 0 && index < drawn->count()) return true;
        error = "page " + std::to_string(index + 1) + " is missing";
        return false;
    }
    const BitImage* open_page(int index, std::string& error) {
        if (index == open_index) return &page;
        if (!exists(index, error)) return nullptr;
        page = page_bits(drawn->pages[static_cast<std::size_t>(index)]);
        open_index = index;
        return &page;
    }

    std::shared_ptr<DrawnPages> drawn;
    BitImage page;
    int open_index = -1;
};

}  // namespace

void release_drawn_postscript() {
    const std::lock_guard<std::mutex> lock(last_mutex);
    last_drawn.reset();
}

std::unique_ptr<PageSource> open_postscript(const std::string& path, bool eps, int max_pages, std::string& error) {
    std::shared_ptr<DrawnPages> pages = pages_of(path, eps, max_pages, error);
    if (!pages) return nullptr;
    return std::make_unique<PostScriptSource>(std::move(pages));
}

}  // namespace kivo
