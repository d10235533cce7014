// A watch over one port's child: a call that reports nothing for longer
// than its protocol allows is ended, SIGTERM first (with SIGCONT, so that
// a stopped process hangs up in order) and SIGKILL a few seconds later,
// so that a hung or stopped process never holds its port and job for
// long. Each report, progress included, arms the watch again with the
// limit of what comes next.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo {

// The limits, from the fax protocol's timers.
// Before the far end answers: the modem's start (30 s), the dialling and
// the answer (the wait for a connection, WaitTime, plus T1's 35 s), and a
// minute of margin.
std::int64_t limit_before_connect_ms(int wait_time_s);
// Once connected (or answering), from one report to the next: a call
// reports its progress every few seconds while octets move between it and
// its modem, so this only has to cover the longest silence of the
// protocol (T1's 35 s waiting for the far end's first frame) and the
// report that follows it. With the kill's grace after it, a stopped or
// hung call is ended within a minute of its last progress, and a slow
// page, whose octets keep moving, is never cut.
constexpr std::int64_t limit_no_progress_ms = 50 * 1000;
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
