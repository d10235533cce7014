#include "service/page_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace kivo {

namespace {

constexpr std::array<std::pair<Resolution, const char*>, 3> resolution_names{{
    {Resolution::automatic, "auto"},
    {Resolution::standard, "standard"},
    {Resolution::fine, "fine"},
}};

// The decision's file in the pages' folder: one word, "fine" or "standard".
std::string resolution_file(const std::string& folder) { return folder + "/resolution"; }

}  // namespace

const char* resolution_name(Resolution resolution) {
    for (const auto& [r, name] : resolution_names)
        if (r == resolution) return name;
    return "auto";
}

bool resolution_from_name(const std::string& name, Resolution& resolution) {
    for (const auto& [r, n] : resolution_names)
        if (name == n) {
            resolution = r;
            return true;
        }
    return false;
}

bool fine_pages(Resolution asked, const std::vector<DocumentKind>& kinds) {
    switch (asked) {
    case Resolution::standard: return false;
    case Resolution::fine: return true;
    case Resolution::automatic: break;
    }
    return std::any_of(kinds.begin(), kinds.end(), [](DocumentKind k) { return k != DocumentKind::text; });
}

bool write_page_resolution(const std::string& folder, bool fine) {
    std::FILE* f = std::fopen(resolution_file(folder).c_str(), "wx");
    if (f == nullptr) return false;
    const bool written = std::fputs(fine ? "fine\n" : "standard\n", f) >= 0;
    return std::fclose(f) == 0 && written;
}

bool read_page_resolution_fine(const std::string& folder) {
    // A preview's folder is one the web page's process writes in: what is
    // there may be a link or a pipe instead of the file, and is then not read.
    const int fd = open(resolution_file(folder).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    char word[16] = {};
    ssize_t got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = read(fd, word, sizeof word - 1);
    close(fd);
    return got > 0 && std::string(word, static_cast<std::size_t>(got)) == "fine\n";
}

}  // namespace kivo
