#include "line/pacer.h"

#include <cerrno>

#include "line/log.h"
#include "line/station.h"

namespace kivo::line {

namespace {

// Further behind than this (the process was stopped or starved), the line
// starts afresh from now rather than rushing through the missed blocks.
constexpr long max_behind_ms = 200;

}  // namespace

Pacer::Pacer() { clock_gettime(CLOCK_MONOTONIC, &deadline_); }

void Pacer::wait(const volatile std::sig_atomic_t& stop) {
    deadline_.tv_nsec += block_ms * 1000000L;
    if (deadline_.tv_nsec >= 1000000000L) {
        deadline_.tv_nsec -= 1000000000L;
        ++deadline_.tv_sec;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long behind_ms = (now.tv_sec - deadline_.tv_sec) * 1000 + (now.tv_nsec - deadline_.tv_nsec) / 1000000;
    if (behind_ms > max_behind_ms) {
        log_line(log_modem, "line: %ld ms behind real time", behind_ms);
        deadline_ = now;
        return;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline_, nullptr) == EINTR && !stop) {}
}

}  // namespace kivo::line
