// kivod's clock. Seconds and milliseconds come from one clock: the timer
// wakes the loop when now_ms() reaches a job's second, and the job must
// then be due by now_seconds() (time() runs a little behind the precise
// clock).
#pragma once

#include <chrono>
#include <cstdint>

namespace kivo {

inline std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

inline std::int64_t now_seconds() { return now_ms() / 1000; }

}  // namespace kivo
