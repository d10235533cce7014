// Find-first / find-next over one directory: the names that match a shell
// wildcard pattern, in sorted byte order so that every run lists and searches
// alike. Hidden names (a leading ".") are left out, except that a listing of
// directories includes "..", the way up.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kivo {

// What a search yields: normal files (regular files, also through a symbolic
// link) or directories.
enum class FindAttr { normal_files, directories };

struct FindState {
    std::vector<std::string> names;  // the matches, sorted
    std::size_t next = 0;            // index of the next name to hand out
};

// Starts a search in `dir` ("" for the current directory) for names matching
// `pattern` (*, ? and [...] as in the shell; a backslash makes the next
// character stand for itself). Puts the first match in `name`;
// false when nothing matches or the directory cannot be read.
bool find_first(const std::string& dir, const std::string& pattern, FindAttr attr, FindState& state, std::string& name);
// The next match of the same search; false when there are no more.
bool find_next(FindState& state, std::string& name);

// True when `dir` names an existing directory.
bool is_directory(const std::string& dir);

}  // namespace kivo
