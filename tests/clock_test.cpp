// The fast tick, its deadlines and the delay, under virtual time.
#include <gtest/gtest.h>

#include "modem/serial.h"
#include "modem/timer.h"
#include "support/virtual_time.h"

namespace kivo {
namespace {

TEST(Delay, TicksForTenMillisecondUnits) {
    const struct {
        std::int16_t n;
        std::int16_t ticks;
    } table[] = {{0, 0}, {1, 2}, {10, 15}, {20, 30}, {30, 44}, {50, 73}, {100, 146}, {200, 291}, {5461, 7944}};
    SerialPort port;  // never opened: the delay only sleeps
    for (const auto& row : table) {
        EXPECT_EQ(delay_ticks(row.n), row.ticks) << "n=" << row.n;
        test::VirtualTime time(1000);
        delay_10ms(port, row.n);
        EXPECT_EQ(time.now(), 1000u + static_cast<unsigned>(row.ticks)) << "n=" << row.n;
    }
}

TEST(Delay, LastsItsFullLengthWhereA16BitCountWouldWrap) {
    test::VirtualTime time(65526);  // 10 ticks before a 16-bit count wraps to 0
    SerialPort port;
    delay_10ms(port, 20);
    EXPECT_EQ(time.now(), 65526u + 30u);
}

TEST(Deadlines, PassAtTheirTickAndCountWhatIsLeft) {
    test::VirtualTime time(0xFFFF0);  // beyond any 16-bit count
    const Deadline end = Deadline::in(500);
    EXPECT_FALSE(end.passed());
    EXPECT_EQ(end.left(), 500u);
    time.advance(499);
    EXPECT_FALSE(end.passed());
    EXPECT_EQ(end.left(), 1u);
    time.advance(1);
    EXPECT_TRUE(end.passed());
    EXPECT_EQ(end.left(), 0u);
}

TEST(Deadlines, IdleWaitsOneTickWithoutAPort) {
    test::VirtualTime time(7);
    SerialPort port;
    const Deadline end = Deadline::in(500);
    while (!end.passed()) serial_idle_until(port, time.now() + 1);
    EXPECT_EQ(time.now(), 507u);
}

}  // namespace
}  // namespace kivo
