// The fast tick as the operating system provides it: a count of ticks at
// 1193182 / 8192 = 145.652 per second since the clock started, and a way to
// sleep until a given tick. Tests swap in virtual time, which advances only
// when the program sleeps.
#pragma once

#include <chrono>
#include <cstdint>

namespace kivo {

inline constexpr std::uint32_t clock_input_hz = 1193182;  // interval timer input clock
inline constexpr std::uint32_t clock_divisor = 8192;      // fast-tick divisor

// A span of fast ticks. A wait the modem dialogue counts in ticks is
// written as such (300_ticks, 2.06 s); one that stands for a time is
// written as that time and turned into ticks by ticks_in.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<clock_divisor, clock_input_hz>>;

constexpr Ticks operator""_ticks(unsigned long long n) { return Ticks(static_cast<Ticks::rep>(n)); }

// The whole ticks nearest to a time: ticks_in(1s) is 146, ticks_in(5s) 728.
constexpr Ticks ticks_in(std::chrono::nanoseconds time) { return std::chrono::round<Ticks>(time); }
static_assert(ticks_in(std::chrono::seconds(1)).count() == 146 && ticks_in(std::chrono::seconds(5)).count() == 728);

class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Ticks since the clock started (64 bits: never wraps in practice).
    virtual std::uint64_t now() = 0;
    // Returns once now() has reached `tick` (at once if it already has).
    virtual void sleep_until(std::uint64_t tick) = 0;
    // Nanoseconds from now until `tick` begins (0 if it has), for waits that
    // also watch a device.
    virtual std::int64_t ns_until(std::uint64_t tick) = 0;
    // True for virtual time: waits on devices then must not block.
    virtual bool is_virtual() const { return false; }
};

// The monotonic clock of the operating system.
ClockSource& real_clock();

// Time that stands still until the program sleeps, then jumps to the end of
// the sleep. Deterministic, and a long time-out costs nothing.
class VirtualClock : public ClockSource {
public:
    std::uint64_t now() override { return now_; }
    void sleep_until(std::uint64_t tick) override;
    std::int64_t ns_until(std::uint64_t) override { return 0; }
    bool is_virtual() const override { return true; }
    void set(std::uint64_t tick) { now_ = tick; }

private:
    std::uint64_t now_ = 0;
};

// The clock in use; the real one unless a test installed another.
ClockSource& clock_source();
void clock_use(ClockSource* source);  // nullptr: back to the real clock

inline std::uint64_t clock_now() { return clock_source().now(); }
inline void clock_sleep_until(std::uint64_t tick) { clock_source().sleep_until(tick); }

}  // namespace kivo
