// The delays of the modem layer, measured on the fast tick (145.652 per
// second, platform/clock.h). A delay keeps taking the modem's bytes into
// the port's receive ring while it waits.
#pragma once

#include <cstdint>

namespace kivo {

struct SerialPort;

// A point on the 64-bit tick clock by which a wait must end.
struct Deadline {
    std::uint64_t tick;

    // `ticks` from now.
    static Deadline in(std::uint64_t ticks);
    bool passed() const;
    // Ticks left, 0 once passed.
    std::uint64_t left() const;
};

// Waits n units of 10 ms: k = 2n - 6n/11 ticks (n * 16/11 rounded up).
// Received bytes keep arriving in the port's receive ring meanwhile.
void delay_10ms(SerialPort& port, std::int16_t n);

// The ticks delay_10ms waits for n.
std::int16_t delay_ticks(std::int16_t n);

}  // namespace kivo
