// Running another program: directly, never through a shell, so that no
// argument can become a command whatever bytes it holds.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kivo {

// Runs `argv[0]` (looked up in PATH when it holds no '/') with the words of
// `argv` as its arguments and the environment plus `extra_env`
// ("NAME=value", replacing a variable of that name), standard input from
// /dev/null, and waits for it. Returns its exit status, 128 + the signal
// that ended it, or -1 with a one-line reason in `error` when it could not
// be started.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, std::string& error);

}  // namespace kivo

namespace kivo {

// Bounds for a child that reads outside input (a document converter): CPU
// seconds, seconds of wall time, the largest file it may write and the
// memory it may map, each 0 for none.
struct ChildLimits {
    long cpu_seconds = 0;
    long wall_seconds = 0;
    long long file_bytes = 0;
    long long memory_bytes = 0;
    // Asked every 10 ms while the child runs: true ends it (SIGKILL) as
    // having done enough; its status then is 128 + SIGKILL.
    std::function<bool()> enough;
    // With this set, the child's standard output comes through a pipe to
    // it, a piece at a time as the child writes; false from it ends the
    // child (SIGKILL) as having done enough or sent what cannot be read.
    // Whatever the child wrote before it ended is passed on first.
    std::function<bool(const unsigned char* bytes, std::size_t size)> output;
};

// run_program within `limits`, with standard output (unless limits.output
// takes it) and standard error to /dev/null; the program is killed
// (SIGKILL) when the calling process ends, whatever ends it. A child past its wall time is killed (SIGKILL) and
// reported as 128 + SIGKILL; past its CPU time or file size the kernel
// ends it (128 + SIGXCPU or SIGXFSZ).
int run_program_bounded(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                        const ChildLimits& limits, std::string& error);

}  // namespace kivo
