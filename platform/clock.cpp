#include "platform/clock.h"

#include "platform/stop_signal.h"

#include <time.h>

#include <cerrno>

namespace kivo {

namespace {

constexpr std::int64_t ns_per_s = 1000000000;

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * ns_per_s + ts.tv_nsec;
}

// Real time: ticks counted from the first use of the clock. The products
// are split at whole seconds so that nothing overflows 64 bits.
class RealClock : public ClockSource {
public:
    RealClock() : origin_(monotonic_ns()) {}

    std::uint64_t now() override { return ticks_at(monotonic_ns() - origin_); }

    void sleep_until(std::uint64_t tick) override {
        const std::int64_t at = origin_ + start_of(tick);
        const timespec ts{static_cast<time_t>(at / ns_per_s), static_cast<long>(at % ns_per_s)};
        // A stop request ends the sleep early; any other signal resumes it.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            if (stop_signal_pending() != 0) return;
        }
    }

    std::int64_t ns_until(std::uint64_t tick) override {
        const std::int64_t left = origin_ + start_of(tick) - monotonic_ns();
        return left > 0 ? left : 0;
    }

private:
    static std::uint64_t ticks_at(std::int64_t ns) {
        if (ns < 0) return 0;
        const auto s = static_cast<std::uint64_t>(ns / ns_per_s);
        const auto rem = static_cast<std::uint64_t>(ns % ns_per_s);
        return (s * clock_input_hz + rem * clock_input_hz / ns_per_s) / clock_divisor;
    }

    // Nanoseconds from the origin to the first instant of `tick`, rounded up.
    static std::int64_t start_of(std::uint64_t tick) {
        const std::uint64_t scaled = tick * clock_divisor;
        const std::uint64_t s = scaled / clock_input_hz;
        const std::uint64_t rem = scaled % clock_input_hz;
        return static_cast<std::int64_t>(s * ns_per_s + (rem * ns_per_s + clock_input_hz - 1) / clock_input_hz);
    }

    std::int64_t origin_;
};

ClockSource* current = nullptr;

}  // namespace

void VirtualClock::sleep_until(std::uint64_t tick) {
    if (tick > now_) now_ = tick;
}

ClockSource& real_clock() {
    static RealClock clock;
    return clock;
}

ClockSource& clock_source() { return current != nullptr ? *current : real_clock(); }

void clock_use(ClockSource* source) { current = source; }

}  // namespace kivo
