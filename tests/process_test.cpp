// A child run within bounds: past its wall time or its CPU time, or
// writing past its file size, it is ended and says which by its status;
// asked to stop when it has done enough, it is ended at once; its output
// comes whole through a pipe; it ends with the process that runs it.
#include "platform/process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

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
        {"wall time", {"sleep", "30"}, {0, 1, 0, 0, nullptr, nullptr}, 128 + SIGKILL},
        {"CPU time", {"sh", "-c", "while :; do :; done"}, {1, 20, 0, 0, nullptr, nullptr}, 128 + SIGXCPU},
        {"file size",
         {"dd", "if=/dev/zero", "of=" + file, "bs=4096", "count=100"},
         {0, 20, 65536, 0, nullptr, nullptr},
         128 + SIGXFSZ},
        {"enough",
         {"sh", "-c", "touch " + flag + "; sleep 30"},
         {0, 20, 0, 0, [flag] { return access(flag.c_str(), F_OK) == 0; }, nullptr},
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

// Standard output through the pipe: all of it, also what is still in the
// pipe when the child has ended; a reader that wants no more ends the
// child at once.
TEST(Process, ABoundedChildsOutputComesWholeOrEndsIt) {
    std::string error;
    std::size_t got = 0;
    ChildLimits limits{0, 20, 0, 0, nullptr, [&got](const unsigned char*, std::size_t n) {
                           got += n;
                           return true;
                       }};
    EXPECT_EQ(run_program_bounded({"head", "-c", "3000000", "/dev/zero"}, {}, limits, error), 0) << error;
    EXPECT_EQ(got, 3000000u);

    std::string said;
    limits.output = [&said](const unsigned char* bytes, std::size_t n) {
        said.append(reinterpret_cast<const char*>(bytes), n);
        return said.find('!') == std::string::npos;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_program_bounded({"sh", "-c", "echo no more!; exec sleep 30"}, {}, limits, error), 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(said, "no more!\n");
}

// Whether process `pid` still runs (a zombie waiting for its reaper has
// ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    if (!std::getline(stat, fields)) return false;
    const std::size_t after_name = fields.rfind(')');
    return after_name != std::string::npos && fields.compare(after_name, 3, ") Z") != 0;
}

TEST(Process, ABoundedChildEndsWithTheProcessThatRunsIt) {
    test::TempDir dir;
    const std::string pid_file = dir.path() + "pid";
    // A preparation (this process's child) running a program, killed as
    // kivod stopping kills it.
    const pid_t runner = fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        std::string error;
        run_program_bounded({"sh", "-c", "echo $$ > " + pid_file + ".new; mv " + pid_file + ".new " + pid_file +
                                             "; exec sleep 30"},
                            {}, {0, 60, 0, 0, nullptr, nullptr}, error);
        _exit(0);
    }
    pid_t program = 0;
    for (int i = 0; i < 500 && program == 0; ++i) {
        std::ifstream in(pid_file);
        if (!(in >> program)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(program, 0) << "the program did not start";
    kill(runner, SIGKILL);
    waitpid(runner, nullptr, 0);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = !running(program);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "the program runs on without its parent";
    if (!ended) kill(program, SIGKILL);
}

}  // namespace
}  // namespace kivo
