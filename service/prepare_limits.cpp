#include "service/prepare_limits.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "document/page_store.h"

namespace kivo {

namespace {

// CPU time: a start-up allowance (opening a large PDF, checking a text's
// encoding) and then half a second for each page the fax may have. The
// costliest page measured, a fine page of dithered noise (a 1.2 MB page
// file), takes 0.3 s in a sanitizer build (less in a release build); a
// dense fine page of text takes 6 ms. The worker threads' time counts
// together.
constexpr std::uint64_t cpu_base_seconds = 30;
constexpr std::uint64_t cpu_milliseconds_a_page = 500;
// Between the soft limit's SIGXCPU and the hard limit's SIGKILL.
constexpr std::uint64_t cpu_grace_seconds = 5;

constexpr char too_long_line[] = "the documents took too long to prepare\n";
constexpr char too_large_line[] = "the documents are too large: a page file passed its largest size\n";

extern "C" void refuse_on_limit(int signal) {
    const char* line = signal == SIGXCPU ? too_long_line : too_large_line;
    const std::size_t length = signal == SIGXCPU ? sizeof too_long_line - 1 : sizeof too_large_line - 1;
    // Only a signal-safe write and _exit: the page being written is
    // abandoned with the process, and the parent removes the folder.
    (void)!write(STDOUT_FILENO, "\n", 1);
    (void)!write(STDOUT_FILENO, line, length);
    _exit(1);
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit limit{};
    limit.rlim_cur = soft;
    limit.rlim_max = hard;
    setrlimit(resource, &limit);
}

}  // namespace

PrepareLimits prepare_limits(int max_pages) {
    PrepareLimits limits;
    limits.max_pages = max_pages > 0 ? max_pages : default_max_pages;
    limits.cpu_seconds =
        cpu_base_seconds + (static_cast<std::uint64_t>(limits.max_pages) * cpu_milliseconds_a_page + 999) / 1000;
    // A page file larger than this is refused when it is loaded to be sent,
    // so no bigger file needs to be written.
    limits.file_bytes = static_cast<std::uint64_t>(page_file_max);
    return limits;
}

std::string past_max_pages_line(int max_pages) {
    const std::string n = std::to_string(max_pages);
    return "the documents make more than " + n + " pages; a fax has at most " + n + " (MaxPages)";
}

void apply_prepare_limits(const PrepareLimits& limits, int report_fd) {
    if (report_fd != STDOUT_FILENO) dup2(report_fd, STDOUT_FILENO);
    struct sigaction action {};
    action.sa_handler = refuse_on_limit;
    sigemptyset(&action.sa_mask);
    sigaction(SIGXCPU, &action, nullptr);
    sigaction(SIGXFSZ, &action, nullptr);
    set_limit(RLIMIT_CPU, limits.cpu_seconds, limits.cpu_seconds + cpu_grace_seconds);
    set_limit(RLIMIT_FSIZE, limits.file_bytes, limits.file_bytes);
}

}  // namespace kivo
