// The deadlines of the channels' shared 20 ms tick. Each deadline is the
// last one plus the period, not the time a tick ran plus the period, so
// that the event loop's lateness does not add up: every channel sends its
// 50 frames a second over hours. When the loop was held up, the ticks owed
// are run at once, at most a bounded number; beyond that the schedule
// starts over from now rather than racing to catch up.
#pragma once

#include <cstdint>

namespace kivo::sip {

class TickSchedule {
public:
    // Times in microseconds of a monotonic clock.
    TickSchedule(int64_t period_us, int max_owed) : period_us_(period_us), max_owed_(max_owed) {}

    // The first deadline, one period after now.
    void start(int64_t now_us) { next_us_ = now_us + period_us_; }

    // At now: how many ticks are due (0 when woken early), the deadline
    // moved past them.
    int due(int64_t now_us);

    // Milliseconds to wait from now until the next deadline, rounded up so
    // that the wait does not end before it.
    uint64_t wait_ms(int64_t now_us) const;

    int64_t next_us() const { return next_us_; }

private:
    int64_t period_us_;
    int max_owed_;
    int64_t next_us_ = 0;
};

}  // namespace kivo::sip
