// A bound on log lines that outside sources cause (malformed datagrams to
// the SIP port, calls refused): the first few lines of a kind in a window
// are logged, the rest only counted, and once the window is over one line
// says how many were dropped. A flood from the network then costs a few
// lines a minute, and nothing that happened goes unmentioned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivo {

struct LogLimitPolicy {
    int lines_per_window = 5;            // logged of one kind in a window
    std::int64_t window_ms = 60 * 1000;  // from the kind's first line
    std::size_t max_kinds = 64;          // kinds told apart; the rest share one
};

// The kind every kind beyond max_kinds is counted as.
inline constexpr const char* other_log_kinds = "other sources";

class LogLimit {
public:
    explicit LogLimit(LogLimitPolicy policy = {}) : policy_(policy) {}

    // A line of `kind` at `now_ms`: true to log it, false when it is
    // dropped (and counted).
    bool take(const std::string& kind, std::int64_t now_ms);

    // The kinds whose window is over with lines dropped, with how many;
    // those windows are closed.
    struct Dropped {
        std::string kind;
        long count = 0;
        std::int64_t window_ms = 0;
    };
    std::vector<Dropped> due(std::int64_t now_ms);
    // When due() next has something to say; -1: nothing dropped.
    std::int64_t next_due_ms() const;

private:
    struct Window {
        std::int64_t start_ms = 0;
        int logged = 0;
        long dropped = 0;
    };
    LogLimitPolicy policy_;
    std::map<std::string, Window> windows_;
};

}  // namespace kivo
