// The bounds a preparation child runs within, so that no document a client
// sends can keep a core busy or fill the disk: the fax's page limit
// (MaxPages, checked while pages are counted), the CPU time the child may
// use and the largest file it may write. The CPU time grows with the page
// limit; the file size is that of the largest page file a fax can send.
#pragma once

#include <cstdint>
#include <string>

namespace kivo {

// MaxPages when kivo.cfg does not set it.
inline constexpr int default_max_pages = 500;

struct PrepareLimits {
    int max_pages = default_max_pages;
    std::uint64_t cpu_seconds = 0;  // the soft limit; SIGKILL follows a few seconds later
    std::uint64_t file_bytes = 0;   // any one file the child writes
};

// The bounds for a fax of at most `max_pages` pages.
PrepareLimits prepare_limits(int max_pages);

// The line a preparation refused for its page count ends with.
std::string past_max_pages_line(int max_pages);

// In the child: sets RLIMIT_CPU and RLIMIT_FSIZE, and turns SIGXCPU and
// SIGXFSZ into a one-line refusal on `report_fd` and exit status 1.
void apply_prepare_limits(const PrepareLimits& limits, int report_fd);

}  // namespace kivo
