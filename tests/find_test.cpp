// Directory searches: wildcard matching, sorted order, files versus
// directories, hidden names.
#include "platform/find.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kivo {
namespace {

// Collects every name that find_first and then find_next yield, in the order they come; the loop
// stops at the first false, so a search that fails at once gives an empty list.
std::vector<std::string> all(const std::string& dir, const std::string& pattern, FindAttr attr) {
    std::vector<std::string> names;
    FindState state;
    std::string name;
    for (bool ok = find_first(dir, pattern, attr, state, name); ok; ok = find_next(state, name)) names.push_back(name);
    return names;
}

TEST(Find, ListsMatchingFilesOrDirectoriesInByteOrder) {
    test::TempDir tmp;
    // Files are made out of order, so the sorted results must come from the search itself; neither
    // dot-name is expected in any result below.
    for (const char* f : {"b.txt", "a.txt", "B.TXT", "quarterly-report.txt", ".hidden.txt", "notes"})
        std::ofstream(tmp.path() + f) << "x";
    for (const char* d : {"sub", "docs.txt", ".git"}) std::filesystem::create_directory(tmp.path() + d);
    // The link to a.txt is expected among the plain files.
    std::filesystem::create_symlink("a.txt", tmp.path() + "link.txt");

    EXPECT_EQ(all(tmp.path(), "*.txt", FindAttr::normal_files),
              (std::vector<std::string>{"a.txt", "b.txt", "link.txt", "quarterly-report.txt"}));
    // Byte order puts "B.TXT" before "a.txt" because 'B' is 0x42 and 'a' is 0x61.
    EXPECT_EQ(all(tmp.path(), "*", FindAttr::normal_files),
              (std::vector<std::string>{"B.TXT", "a.txt", "b.txt", "link.txt", "notes", "quarterly-report.txt"}));
    // '?' stands for exactly one character, and case counts, so only "a.txt" and "b.txt" match.
    EXPECT_EQ(all(tmp.path(), "?.txt", FindAttr::normal_files), (std::vector<std::string>{"a.txt", "b.txt"}));
    // ".." is listed but not "." or ".git", and the directory "docs.txt" is listed here rather
    // than among the files.
    EXPECT_EQ(all(tmp.path(), "*", FindAttr::directories), (std::vector<std::string>{"..", "docs.txt", "sub"}));
    EXPECT_EQ(all(tmp.path(), "nothing*", FindAttr::normal_files), std::vector<std::string>{});
    // A directory that does not exist gives an empty list, not an error.
    EXPECT_EQ(all(tmp.path() + "missing", "*", FindAttr::normal_files), std::vector<std::string>{});
}

}  // namespace
}  // namespace kivo
