// The fast tick, its counters and the delay, under virtual time.
#include <gtest/gtest.h>

#include "modem/timer.h"
#include "support/virtual_time.h"

namespace kivo {
namespace {

TEST(Delay, TicksForTenMillisecondUnits) {
    const struct {
        std::int16_t n;
        std::int16_t ticks;
    } table[] = {{0, 0}, {1, 2}, {10, 15}, {20, 30}, {30, 44}, {50, 73}, {100, 146}, {200, 291}, {5461, 7944}};
    for (const auto& row : table) {
        EXPECT_EQ(delay_ticks(row.n), row.ticks) << "n=" << row.n;
        test::VirtualTime time(1000);
        delay_10ms(row.n);
        EXPECT_EQ(time.now(), 1000u + static_cast<unsigned>(row.ticks)) << "n=" << row.n;
    }
}

TEST(Delay, LastsItsFullLengthAcrossTheWrap) {
    test::VirtualTime time(5);
    tick_count = 65526;  // 10 ticks before the counter wraps to 0
    delay_10ms(20);
    EXPECT_EQ(time.now(), 5u + 30u);
    EXPECT_EQ(static_cast<std::uint16_t>(tick_count), 20);
}

TEST(Counters, WrapAt16BitsAndResetAsCallersDo) {
    test::VirtualTime time;
    timeout_ticks = 65535;
    time.advance(2);
    EXPECT_EQ(static_cast<std::uint16_t>(timeout_ticks), 1);

    tick_count = 0x1235;
    tick_count &= 7;  // the connection clock's restart keeps the low bits
    EXPECT_EQ(static_cast<std::uint16_t>(tick_count), 5);
    time.advance(3);
    EXPECT_EQ(static_cast<std::uint16_t>(tick_count), 8);

    time.advance(40);
    timer_install();
    EXPECT_EQ(static_cast<std::uint16_t>(timeout_ticks), 0);
    EXPECT_TRUE(timer_installed());
    timer_remove();
    EXPECT_FALSE(timer_installed());
}

TEST(Counters, IdleWaitsOneTickWithoutAPort) {
    test::VirtualTime time(7);
    timeout_ticks = 0;
    while (timeout_ticks < 500) timer_idle();
    EXPECT_EQ(time.now(), 507u);
}

}  // namespace
}  // namespace kivo
