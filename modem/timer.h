// The delays of the modem layer, measured on the fast tick (145.652 per
// second, platform/clock.h). A delay keeps taking the modem's bytes into
// the port's receive ring while it waits.
#pragma once

#include <chrono>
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

// A pause of delay_10ms written as the time it stands for: Pause(1500ms) is
// 150 units. Only whole units of 10 ms, and no more than delay_10ms counts,
// compile.
struct Pause {
    std::int16_t units_10ms = 0;

    constexpr Pause() = default;
    template <class Rep, class Period>
    consteval Pause(std::chrono::duration<Rep, Period> time) {
        const std::chrono::milliseconds ms = time;
        if (ms.count() < 0 || ms.count() % 10 != 0 || ms.count() / 10 > 5461)
            throw "a pause is whole units of 10 ms, at most 54.61 s";
        units_10ms = static_cast<std::int16_t>(ms.count() / 10);
    }
};

}  // namespace kivo
