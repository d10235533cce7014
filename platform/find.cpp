/*
 * Each search reads the whole directory at find_first: list_matches filters and sorts the entries
 * into FindState, and find_next then hands them out one by one from that snapshot.
 */
#include "platform/find.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

namespace kivo {
namespace {

bool has_attr(const std::string& path, FindAttr attr) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    return attr == FindAttr::directories ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

std::vector<std::string> list_matches(const std::string& dir, const std::string& pattern, FindAttr attr) {
    std::vector<std::string> names;
    const std::string base = dir.empty() ? std::string(".") : dir;
    DIR* d = opendir(base.c_str());
    if (d == nullptr) return names;
    // Entries are checked with stat on dir/name, so a link counts as what it points to.
    const std::string prefix = base.back() == '/' ? base : base + "/";
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const bool up = name == "..";
        // Every dot name, "." included, is skipped, except ".." when directories are asked for.
        if (name[0] == '.' && !(up && attr == FindAttr::directories)) continue;
        // With flags 0 a backslash escapes, and '/' and leading dots are not treated specially.
        if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
        if (has_attr(prefix + name, attr)) names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

bool find_first(const std::string& dir, const std::string& pattern, FindAttr attr, FindState& state,
                std::string& name) {
    state.names = list_matches(dir, pattern, attr);
    state.next = 0;
    return find_next(state, name);
}

bool is_directory(const std::string& dir) { return has_attr(dir, FindAttr::directories); }

bool find_next(FindState& state, std::string& name) {
    if (state.next >= state.names.size()) return false;
    name = state.names[state.next++];
    return true;
}

}  // namespace kivo
