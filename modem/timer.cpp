#include "modem/timer.h"

#include "modem/serial.h"
#include "platform/clock.h"

namespace kivo {

TickCounter tick_count;
TickCounter timeout_ticks;

namespace {
bool installed = false;
}

TickCounter::operator std::uint16_t() const { return static_cast<std::uint16_t>(clock_now() - base_); }

TickCounter& TickCounter::operator=(std::uint16_t value) {
    base_ = clock_now() - value;
    return *this;
}

TickCounter& TickCounter::operator&=(std::uint16_t mask) {
    return *this = static_cast<std::uint16_t>(static_cast<std::uint16_t>(*this) & mask);
}

void timer_install() {
    installed = true;
    timeout_ticks = 0;
}

void timer_remove() { installed = false; }

bool timer_installed() { return installed; }

std::int16_t delay_ticks(std::int16_t n) {
    // 16-bit signed arithmetic as the delay has always computed it; n is at
    // most 5461, so 6n still fits.
    const int k = 2 * n - (6 * n) / 11;
    return static_cast<std::int16_t>(k);
}

void delay_10ms(std::int16_t n) {
    const std::int16_t k = delay_ticks(n);
    if (k <= 0) return;
    const std::uint16_t start = tick_count;
    while (true) {
        const std::uint16_t elapsed = static_cast<std::uint16_t>(tick_count - start);
        if (elapsed >= static_cast<std::uint16_t>(k)) return;
        serial_idle_until(clock_now() + (static_cast<std::uint16_t>(k) - elapsed));
    }
}

void timer_idle() { serial_idle_until(clock_now() + 1); }

}  // namespace kivo
