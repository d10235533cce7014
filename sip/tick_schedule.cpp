#include "sip/tick_schedule.h"

namespace kivo::sip {

int TickSchedule::due(int64_t now_us) {
    if (now_us < next_us_) return 0;
    const int64_t owed = (now_us - next_us_) / period_us_ + 1;
    if (owed > max_owed_) {
        // Held up for long (a stopped process, a clock step): the ticks
        // that fit are run, and the schedule starts over from now.
        next_us_ = now_us + period_us_;
        return max_owed_;
    }
    next_us_ += owed * period_us_;
    return static_cast<int>(owed);
}

uint64_t TickSchedule::wait_ms(int64_t now_us) const {
    if (now_us >= next_us_) return 0;
    return static_cast<uint64_t>((next_us_ - now_us + 999) / 1000);
}

}  // namespace kivo::sip
