#include "line/t38_frames.h"

namespace kivo::line {

namespace {

constexpr uint8_t dle = 0x10;
// Two FCS bytes, both perhaps doubled, and DLE ETX.
constexpr std::size_t frame_trailer = 2 * 2 + 2;
// The frame control fields of DIS and DTC, as the engine has them (the
// lowest bit tells DTC).
constexpr uint8_t fcf_dis_or_dtc = 0x80;
// The ECM capability: bit 27, the third bit of the capabilities' fourth byte.
constexpr std::size_t ecm_byte = 3 + 3;
constexpr uint8_t ecm_bit = 0x04;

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

bool take_out_ecm_offer(uint8_t* frame, std::size_t len) {
    if (len <= ecm_byte || (frame[2] & 0xFE) != fcf_dis_or_dtc || (frame[ecm_byte] & ecm_bit) == 0) return false;
    frame[ecm_byte] &= static_cast<uint8_t>(~ecm_bit);
    return true;
}

}  // namespace kivo::line
