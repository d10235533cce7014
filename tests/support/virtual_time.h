// Virtual time for a test that needs no modem: while it lives the clock
// stands still except while the program waits.
#pragma once

#include "platform/clock.h"

namespace kivo::test {

class VirtualTime {
public:
    explicit VirtualTime(std::uint64_t start = 0) {
        clock_.set(start);
        clock_use(&clock_);
    }
    ~VirtualTime() { clock_use(nullptr); }
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    std::uint64_t now() { return clock_.now(); }
    void advance(std::uint64_t ticks) { clock_.set(clock_.now() + ticks); }

private:
    VirtualClock clock_;
};

}  // namespace kivo::test
