// The bounds of a preparation child: they grow with the page limit, and a
// child past its CPU time or its largest file ends with one line that says
// so instead of dying without a word.
#include "service/prepare_limits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace kivo {
namespace {

TEST(PrepareLimits, GrowWithThePageLimit) {
    const PrepareLimits fallback = prepare_limits(0);
    EXPECT_EQ(fallback.max_pages, default_max_pages);
    const PrepareLimits small = prepare_limits(20), large = prepare_limits(5000);
    EXPECT_EQ(small.max_pages, 20);
    EXPECT_LT(small.cpu_seconds, fallback.cpu_seconds);
    EXPECT_LT(fallback.cpu_seconds, large.cpu_seconds);
    EXPECT_EQ(small.file_bytes, large.file_bytes) << "a page file's largest size, whatever the page count";
    EXPECT_EQ(past_max_pages_line(500), "the documents make more than 500 pages; a fax has at most 500 (MaxPages)");
}

struct Ended {
    int status = 0;
    std::string output;
};

// Runs `body` in a child within `limits`, as a preparation child would.
template <typename Body>
Ended run_limited(const PrepareLimits& limits, Body body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        apply_prepare_limits(limits, pipe_fds[1]);
        body();
        _exit(0);
    }
    close(pipe_fds[1]);
    Ended ended;
    char chunk[256];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) ended.output.append(chunk, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    waitpid(pid, &ended.status, 0);
    return ended;
}

TEST(PrepareLimits, PastItsCpuTimeOrItsLargestFileAChildSaysSoInOneLine) {
    test::TempDir tmp;
    const std::string path = tmp.path() + "page";
    PrepareLimits limits = prepare_limits(1);
    limits.cpu_seconds = 1;
    limits.file_bytes = 4096;
    const Ended spinning = run_limited(limits, [] {
        volatile unsigned n = 0;
        for (;;) n = n + 1;
    });
    EXPECT_TRUE(WIFEXITED(spinning.status) && WEXITSTATUS(spinning.status) == 1) << spinning.status;
    EXPECT_EQ(spinning.output, "\nthe documents took too long to prepare\n");

    const Ended writing = run_limited(limits, [&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string block(8192, 'x');
        (void)!write(fd, block.data(), block.size());
        (void)!write(fd, block.data(), block.size());
    });
    EXPECT_TRUE(WIFEXITED(writing.status) && WEXITSTATUS(writing.status) == 1) << writing.status;
    EXPECT_EQ(writing.output, "\nthe documents are too large: a page file passed its largest size\n");
}

}  // namespace
}  // namespace kivo
