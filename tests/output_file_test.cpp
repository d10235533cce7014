// Files written whole or not at all: links at the target are replaced, a
// failed write keeps the old file and leaves nothing beside it.
#include "platform/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Creates or truncates path and writes text in binary mode, to lay out a case's starting files.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string get(const std::string& path) {
    const auto data = test::read_file(path);
    return std::string(data.begin(), data.end());
}

// Lists every name in dir, so a temporary file left behind by OutputFile would show up in the
// comparison.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Writes `text` to `path` through an OutputFile and commits it.
bool write_whole(const std::string& path, const std::string& text, std::string& error) {
    // The fwrite result is not looked at here. A write refused part-way must show up as a false
    // commit, which FailedWriteKeepsTheOldFile depends on.
    OutputFile out;
    if (!out.open(path, error)) return false;
    std::fwrite(text.data(), 1, text.size(), out.file());
    return out.commit(error);
}

// One row of the table below: the layout before the write, and what the directory must hold after
// it.
struct Case {
    const char* what;
    std::function<void(const std::string& dir)> before;  // lays out the directory; target is dir+"out"
    bool written;                                        // the commit succeeds
    const char* out_content;                             // what "out" holds after (null: a directory)
    std::set<std::string> names_after;                   // every name in the directory after
};

TEST(OutputFile, WritesWholeFilesAndNeverThroughLinks) {
    const Case cases[] = {
        {"new file", [](const std::string&) {}, true, "new", {"out"}},
        {"old file replaced", [](const std::string& d) { put(d + "out", "old old old"); }, true, "new", {"out"}},
        {"symbolic link to an input is replaced, the input kept",
         [](const std::string& d) {
             put(d + "input", "input");
             // The link target is relative, so it resolves to dir's own "input". Writing through
             // the link would change "input", which the check at the end rules out.
             fs::create_symlink("input", d + "out");
         },
         true,
         "new",
         {"input", "out"}},
        {"dangling link is replaced, nothing created at its target",
         [](const std::string& d) { fs::create_symlink(d + "elsewhere", d + "out"); },
         true,
         "new",
         {"out"}},
        {"hard link is replaced, the other name keeps the data",
         [](const std::string& d) {
             put(d + "input", "input");
             // Both names share one file. Only replacing "out" with a new file leaves "input"
             // reading "input" afterwards.
             fs::create_hard_link(d + "input", d + "out");
         },
         true,
         "new",
         {"input", "out"}},
        {"directory at the name is refused and left",
         [](const std::string& d) {
             // The directory holds a file, so the check after the write can show that nothing
             // inside it was touched.
             fs::create_directory(d + "out");
             put(d + "out/inside", "x");
         },
         false,
         nullptr,
         {"out"}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh directory, so names_after counts only what that case created.
        test::TempDir dir;
        c.before(dir.path());
        const auto other = get(dir.path() + "input");
        std::string error;
        EXPECT_EQ(write_whole(dir.path() + "out", "new", error), c.written) << c.what << ": " << error;
        if (c.out_content != nullptr) {
            // A successful commit leaves a regular file at "out", even where a link stood before.
            EXPECT_FALSE(fs::is_symlink(dir.path() + "out")) << c.what;
            EXPECT_EQ(get(dir.path() + "out"), c.out_content) << c.what;
        } else {
            EXPECT_EQ(get(dir.path() + "out/inside"), "x") << c.what;
            // The refusal's message carries the system's text for the directory case.
            EXPECT_NE(error.find(": Is a directory"), std::string::npos) << c.what << ": " << error;
        }
        EXPECT_EQ(get(dir.path() + "input"), other) << c.what;
        EXPECT_EQ(names_in(dir.path()), c.names_after) << c.what;
    }
}

// A write the kernel refuses part-way (here the file size limit, as a full
// disk would) fails the commit and leaves the old file and no other.
TEST(OutputFile, FailedWriteKeepsTheOldFile) {
    test::TempDir dir;
    const std::string out = dir.path() + "out";
    put(out, "old");
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
    // process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // A 4096-byte limit, against the 100000 bytes written below, makes the write stop part-way.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const bool written = write_whole(out, std::string(100000, 'x'), error);
    // The old limit and signal handler are put back before any check, so they apply to the rest of
    // the test program.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    // The error message names the target path.
    EXPECT_NE(error.find(out), std::string::npos) << error;
    EXPECT_EQ(get(out), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});
}

TEST(OutputFile, NotCommittedLeavesNothing) {
    test::TempDir dir;
    put(dir.path() + "out", "old");
    {
        // f is destroyed at the end of this block without a commit, and the checks after the block
        // show what that leaves behind.
        OutputFile f;
        std::string error;
        ASSERT_TRUE(f.open(dir.path() + "out", error)) << error;
        std::fputs("half a page", f.file());
        // The temporary file lies in the target's own directory, so names_in would list it if it
        // were left.
        EXPECT_EQ(fs::path(f.temp_path()).parent_path(), fs::path(dir.path() + "out").parent_path());
    }
    EXPECT_EQ(get(dir.path() + "out"), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out"});
}

TEST(OutputFile, KeepsTheModeOfTheFileItReplaces) {
    test::TempDir dir;
    const std::string out = dir.path() + "out";
    put(out, "old");
    // An unusual mode, so the test can tell whether the replacement kept it.
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    std::string error;
    ASSERT_TRUE(write_whole(out, "new", error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // With a 022 umask, a new file is expected at 0644, which is 0666 with the mask's bits
    // cleared. The old mask is put back right after.
    const mode_t mask = umask(022);
    ASSERT_TRUE(write_whole(dir.path() + "fresh", "new", error)) << error;
    umask(mask);
    ASSERT_EQ(stat((dir.path() + "fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Files are compared by identity, not by content. "b" holds the same text as "a" but is a
// different file, and a missing path is never the same as an existing one.
TEST(OutputFile, SameFileByIdentity) {
    test::TempDir dir;
    const std::string a = dir.path() + "a";
    put(a, "a");
    put(dir.path() + "b", "a");
    fs::create_hard_link(a, dir.path() + "hard");
    fs::create_symlink("a", dir.path() + "soft");
    EXPECT_TRUE(same_file(a, dir.path() + "hard"));
    EXPECT_TRUE(same_file(a, dir.path() + "soft"));
    EXPECT_TRUE(same_file(a, dir.path() + "./a"));
    EXPECT_FALSE(same_file(a, dir.path() + "b"));
    EXPECT_FALSE(same_file(a, dir.path() + "missing"));
    EXPECT_EQ(file_kind(a), FileKind::regular);
    EXPECT_EQ(file_kind(dir.path()), FileKind::directory);
    // A character device is neither a regular file nor a directory, so it counts as other.
    EXPECT_EQ(file_kind("/dev/zero"), FileKind::other);
    EXPECT_EQ(file_kind(dir.path() + "missing"), FileKind::missing);
}

}  // namespace
}  // namespace kivo
