#include "modem/timer.h"

#include "modem/serial.h"
#include "platform/clock.h"

namespace kivo {

Deadline Deadline::in(std::uint64_t ticks) { return {clock_now() + ticks}; }

bool Deadline::passed() const { return clock_now() >= tick; }

std::uint64_t Deadline::left() const {
    const std::uint64_t now = clock_now();
    return now >= tick ? 0 : tick - now;
}

std::int16_t delay_ticks(std::int16_t n) {
    // 16-bit signed arithmetic as the delay has always computed it; n is at
    // most 5461, so 6n still fits.
    const int k = 2 * n - (6 * n) / 11;
    return static_cast<std::int16_t>(k);
}

void delay_10ms(SerialPort& port, std::int16_t n) {
    const std::int16_t k = delay_ticks(n);
    if (k <= 0) return;
    const Deadline end = Deadline::in(static_cast<std::uint64_t>(k));
    while (!end.passed()) serial_idle_until(port, end.tick);
}

}  // namespace kivo
