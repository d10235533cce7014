#include "sip/tick_schedule.h"

#include <gtest/gtest.h>

namespace kivo::sip {
namespace {

constexpr int64_t period = 20000;

TEST(TickSchedule, KeepsFixedDeadlinesWhenWokenLate) {
    // A loop that always wakes 1.3 ms after the deadline (a timer's
    // granularity and the work of the tick) still runs 50 ticks a second:
    // the lateness does not add up.
    TickSchedule schedule(period, 10);
    int64_t now = 5;
    schedule.start(now);
    int ticks = 0;
    for (int i = 0; i < 3600 * 50; ++i) {
        now += static_cast<int64_t>(schedule.wait_ms(now)) * 1000 + 1300;
        ticks += schedule.due(now);
    }
    EXPECT_NEAR(static_cast<double>(ticks) * period, static_cast<double>(now), period * 2.0);
}

TEST(TickSchedule, RunsTheTicksOwedBounded) {
    struct Case {
        const char* what;
        int64_t now;    // since start
        int due;        // ticks run
        int64_t next;   // the next deadline, since start
        uint64_t wait;  // ms to wait from now
    };
    const Case cases[] = {
        {"early", 19000, 0, 20000, 1},
        {"just early rounds up", 19999, 0, 20000, 1},
        {"on time", 20000, 1, 40000, 20},
        {"a little late", 21300, 1, 40000, 19},
        {"three owed", 61000, 3, 80000, 19},
        {"ten owed, the bound", 200000, 10, 220000, 20},
        {"held up for long starts over", 5000000, 10, 5020000, 20},
    };
    for (const Case& c : cases) {
        TickSchedule schedule(period, 10);
        schedule.start(0);
        EXPECT_EQ(schedule.due(c.now), c.due) << c.what;
        EXPECT_EQ(schedule.next_us(), c.next) << c.what;
        EXPECT_EQ(schedule.wait_ms(c.now), c.wait) << c.what;
    }
}

}  // namespace
}  // namespace kivo::sip
