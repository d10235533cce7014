// The working-directory and program-location stand-ins.
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

// The starting directory is read first so the test can return to it before the TempDir is removed
// at the end of the block.
TEST(WorkingDirectory, ChangeAndRestore) {
    std::string start;
    ASSERT_TRUE(get_working_directory(start));
    {
        test::TempDir dir;
        ASSERT_TRUE(change_directory(dir.path()));
        std::string now;
        ASSERT_TRUE(get_working_directory(now));
        // The TempDir path ends in a slash and the reported working directory does not, hence the
        // appended "/".
        EXPECT_EQ(now + "/", dir.path());
        EXPECT_FALSE(change_directory(dir.path() + "no-such-dir"));
        ASSERT_TRUE(change_directory(start));
    }
    std::string back;
    ASSERT_TRUE(get_working_directory(back));
    EXPECT_EQ(back, start);
}

TEST(WorkingDirectory, RemovedDirectoryCannotBeRead) {
    std::string start;
    ASSERT_TRUE(get_working_directory(start));
    {
        test::TempDir dir;
        ASSERT_TRUE(change_directory(dir.path()));
    }
    std::string now;
    // The process is still inside the directory the block removed, so reading it fails; changing
    // back afterwards keeps later tests in a directory that exists.
    EXPECT_FALSE(get_working_directory(now));
    ASSERT_TRUE(change_directory(start));
}

TEST(ProgramPath, IsTheRealExecutable) {
    // Whatever the argument, the result must be absolute and must name this test binary.
    const std::string path = program_path("not-used");
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.find("workdir_test"), std::string::npos) << path;
}

}  // namespace
}  // namespace kivo
