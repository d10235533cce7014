// Real-time pacing of the line's 20 ms blocks.
#pragma once

#include <csignal>
#include <ctime>

namespace kivo::line {

// One block every 20 ms on absolute monotonic deadlines, so that the time
// spent working does not add up to drift.
class Pacer {
public:
    Pacer();
    // Sleeps until the next block is due, or until stop is set by a signal.
    void wait(const volatile std::sig_atomic_t& stop);

private:
    timespec deadline_{};
};

}  // namespace kivo::line
