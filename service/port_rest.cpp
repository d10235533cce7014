/*
 * Rests a failing port with a doubling pause, and says once when it is usable again.
 */
#include "service/port_rest.h"

#include <algorithm>

namespace kivo {

std::int64_t PortRest::failed(std::int64_t now_ms) {
    std::int64_t pause = first_pause_ms;
    // On the third failure in a row (failures_ 2), 30 s doubles twice to 120 s; the pause never
    // exceeds 600 s.
    for (int i = 0; i < failures_ && pause < longest_pause_ms; ++i) pause *= 2;
    pause = std::min(pause, longest_pause_ms);
    ++failures_;
    until_ms_ = now_ms + pause;
    announce_ = true;
    return pause;
}

bool PortRest::back(std::int64_t now_ms) {
    if (!announce_ || resting(now_ms)) return false;
    announce_ = false;
    return true;
}

}  // namespace kivo
