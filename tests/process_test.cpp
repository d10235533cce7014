// A child run within bounds: past its wall time or its CPU time, or
// writing past its file size, it is ended and says which by its status;
// asked to stop when it has done enough, it is ended at once.
#include "platform/process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <unistd.h>

namespace kivo {
namespace {

TEST(Process, ABoundedChildEndsAtItsLimitWithItsStatus) {
    test::TempDir dir;
    const std::string file = dir.path() + "out";
    const std::string flag = dir.path() + "done";
    const struct {
        const char* name;
        std::vector<std::string> argv;
        ChildLimits limits;
        int status;
    } cases[] = {
        {"ends by itself", {"true"}, {}, 0},
        {"wall time", {"sleep", "30"}, {0, 1, 0, 0, nullptr}, 128 + SIGKILL},
        {"CPU time", {"sh", "-c", "while :; do :; done"}, {1, 20, 0, 0, nullptr}, 128 + SIGXCPU},
        {"file size",
         {"dd", "if=/dev/zero", "of=" + file, "bs=4096", "count=100"},
         {0, 20, 65536, 0, nullptr},
         128 + SIGXFSZ},
        {"enough",
         {"sh", "-c", "touch " + flag + "; sleep 30"},
         {0, 20, 0, 0, [flag] { return access(flag.c_str(), F_OK) == 0; }},
         128 + SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        EXPECT_EQ(run_program_bounded(c.argv, {}, c.limits, error), c.status) << error;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    std::string error;
    EXPECT_EQ(run_program_bounded({"no-such-program-here"}, {}, {}, error), -1);
    EXPECT_NE(error.find("not installed"), std::string::npos);
}

}  // namespace
}  // namespace kivo
