// A watch over one port's child: a call that reports nothing for longer
// than its protocol allows is ended, SIGTERM first and SIGKILL a few
// seconds later, so that a hung or stopped process never holds its port
// and job for good. Each report arms the watch again with the limit of
// what comes next.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo {

// The limits, from the fax protocol's timers and the longest page.
// Before the far end answers: the modem's start (30 s), the dialling and
// the answer (the wait for a connection, WaitTime, plus T1's 35 s), and a
// minute of margin.
std::int64_t limit_before_connect_ms(int wait_time_s);
// From one report to the next once connected (the training, a page and its
// confirmation): the largest page's bits at 2400 bit/s twice over (a page
// sent again after a retrain or with error correction) plus two minutes
// for the exchanges around it (T2 and T4 with their repeats).
std::int64_t limit_per_page_ms(std::int64_t largest_page_bytes);
// A received call has no report per page: an hour, far beyond a long fax.
constexpr std::int64_t limit_received_call_ms = 60 * 60 * 1000;
// A receiver asked for its port between calls ends within seconds.
constexpr std::int64_t limit_yield_ms = 30 * 1000;
// From SIGTERM to SIGKILL.
constexpr std::int64_t kill_grace_ms = 5 * 1000;

class CallWatchdog {
public:
    enum class Action { none, terminate, kill };

    // Watches from `now_ms` for `limit_ms` (again: a report came).
    void arm(std::int64_t now_ms, std::int64_t limit_ms);
    void disarm();
    // What to do at `now_ms`: terminate once the limit passed, kill once
    // the grace after it passed; each is told once.
    Action due(std::int64_t now_ms);
    // When due() next has something to tell.
    std::optional<std::int64_t> next_ms() const;
    bool fired() const { return stage_ != Stage::watching && stage_ != Stage::off; }

private:
    enum class Stage { off, watching, terminated, killed };
    Stage stage_ = Stage::off;
    std::int64_t deadline_ms_ = 0;
};

}  // namespace kivo
