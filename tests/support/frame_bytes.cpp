/*
 * Turns lists of octet values into strings, and copies strings into and out of fixed-size
 * HdlcFrame records, whose length field bounds the octets that count.
 */
#include "support/frame_bytes.h"

#include <algorithm>

namespace kivo::test {

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

HdlcFrame frame_of(const std::string& octets) {
    HdlcFrame f;
    // Octets past hdlc_max_octets are cut off, so a longer string fills the frame exactly.
    f.length = static_cast<std::int16_t>(std::min<std::size_t>(octets.size(), hdlc_max_octets));
    std::copy_n(octets.begin(), f.length, f.octets);
    return f;
}

std::string octets_of(const HdlcFrame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.octets), static_cast<std::size_t>(frame.length));
}

}  // namespace kivo::test
