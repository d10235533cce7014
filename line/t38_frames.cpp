#include "line/t38_frames.h"

namespace kivo::line {

namespace {

constexpr uint8_t dle = 0x10;
// Two FCS bytes, both perhaps doubled, and DLE ETX.
constexpr std::size_t frame_trailer = 2 * 2 + 2;

}  // namespace

std::size_t frame_bytes_that_fit(const uint8_t* frame, std::size_t len, std::size_t room) {
    if (room < frame_trailer) return 0;
    std::size_t used = frame_trailer;
    for (std::size_t i = 0; i < len; ++i) {
        used += frame[i] == dle ? 2 : 1;
        if (used > room) return i;
    }
    return len;
}

}  // namespace kivo::line
