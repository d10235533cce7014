// PostScript and EPS through Ghostscript, run as a child without a shell:
// it draws every page into a black-and-white page image at the fax's fine
// resolution (a G4 TIFF a page, a tenth of the raw bitmap's size) in a
// folder of its own, and the pages are then read one at a time like any
// other TIFF. The child works within bounds (CPU and wall
// time, the size of each page image, memory), so that a hostile file ends
// in a one-line refusal rather than a stalled or flooded preparation.
// The pages of the last file drawn are kept for the process, so that
// counting the pages and writing them (by several workers) draw them once.
#include "document/import.h"

#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kivo {
namespace {

// The largest page image: a letter page of text is tens of kilobytes in
// G4; one past this (a page size of yards, or noise G4 cannot shrink) is
// refused.
constexpr long long page_image_max = 8LL * 1024 * 1024;

// The page images of one file, removed with their folder when the last
// source that reads them is gone.
struct DrawnPages {
    std::string folder;
    std::string path;
    long long size = 0;
    long long modified = 0;
    bool eps = false;
    int max_pages = 0;
    int count = 0;
    ~DrawnPages() {
        for (int n = 1; std::remove(page_path(n).c_str()) == 0; ++n) {}
        if (!folder.empty()) rmdir(folder.c_str());
    }
    std::string page_path(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "/page%06d.tif", n);
        return folder + name;
    }
};

bool identity(const std::string& path, long long& size, long long& modified) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    size = st.st_size;
    modified = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

std::shared_ptr<DrawnPages> draw_pages(const std::string& path, bool eps, int max_pages, std::string& error) {
    auto pages = std::make_shared<DrawnPages>();
    if (!identity(path, pages->size, pages->modified)) {
        error = "it can not be read";
        return nullptr;
    }
    pages->path = path;
    pages->max_pages = max_pages;
    pages->eps = eps;
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kivo-ps-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        error = "no folder for its pages could be made";
        return nullptr;
    }
    pages->folder = folder;
    std::vector<std::string> argv = {
        "gs",      "-dSAFER",         "-dBATCH",   "-dNOPAUSE",
        "-dQUIET", "-sDEVICE=tiffg4", "-r204x196", "-sOutputFile=" + folder + "/page%06d.tif"};
    if (eps) argv.push_back("-dEPSCrop");
    // A name that begins with '-' would be read as an option.
    argv.push_back(path.empty() || path[0] == '-' ? "./" + path : path);
    ChildLimits limits;
    // Half a minute to start and two seconds a page of the limit; without
    // a limit, ten minutes (a long document from the user's own desk).
    limits.cpu_seconds = max_pages > 0 ? 30 + 2L * max_pages : 600;
    limits.wall_seconds = 2 * limits.cpu_seconds;
    limits.file_bytes = page_image_max;
    limits.memory_bytes = 2LL * 1024 * 1024 * 1024;
    // Past the limit, the first page beyond it is enough to say so: the
    // child ends when it begins the page after that one (which has then
    // been written whole).
    if (max_pages > 0) {
        const std::string beyond = pages->page_path(max_pages + 2);
        limits.enough = [beyond] { return access(beyond.c_str(), F_OK) == 0; };
    }
    std::string why;
    const int status = run_program_bounded(argv, {}, limits, why);
    int count = 0;
    while (access(pages->page_path(count + 1).c_str(), F_OK) == 0) ++count;
    pages->count = count;
    if (max_pages > 0 && count > max_pages) {
        pages->count = max_pages + 1;
        return pages;
    }
    if (status < 0) {
        error = "Ghostscript could not be run (" + why + ")";
        return nullptr;
    }
    if (status == 128 + SIGXCPU || status == 128 + SIGKILL) {
        error = "drawing its pages took too long";
        return nullptr;
    }
    if (status == 128 + SIGXFSZ) {
        error = "a page is too large";
        return nullptr;
    }
    // Stopped at LastPage, Ghostscript ends with 0; an error in the
    // program, or a file that is no PostScript, ends it with another.
    if (status != 0) {
        error = "it is damaged or not PostScript";
        return nullptr;
    }
    if (count == 0) {
        error = "it has no pages";
        return nullptr;
    }
    return pages;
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

// Each page from its own page image, opened when it is first asked for.
class PostScriptSource : public PageSource {
public:
    explicit PostScriptSource(std::shared_ptr<DrawnPages> p) : pages(std::move(p)) {}
    int page_count() const override { return pages->count; }
    bool page_size(int index, PageSize& size, std::string& error) override {
        PageSource* page = open_page(index, error);
        return page != nullptr && page->page_size(0, size, error);
    }
    bool render(int index, const PageFit& fit, GreyImage& out, std::string& error) override {
        PageSource* page = open_page(index, error);
        return page != nullptr && page->render(0, fit, out, error);
    }
    bool draw(int index, const PageFit& fit, bool dither, DrawnPage& out, std::string& error) override {
        PageSource* page = open_page(index, error);
        return page != nullptr && page->draw(0, fit, dither, out, error);
    }

private:
    PageSource* open_page(int index, std::string& error) {
        if (index == open_index && page) return page.get();
        page.reset();
        open_index = -1;
        if (index < 0 || index >= pages->count) {
            error = "page " + std::to_string(index + 1) + " is missing";
            return nullptr;
        }
        page = open_tiff(pages->page_path(index + 1), error);
        if (!page) return nullptr;
        open_index = index;
        return page.get();
    }

    std::shared_ptr<DrawnPages> pages;
    std::unique_ptr<PageSource> page;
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
