// Byte strings and frame records written out octet by octet in tests.
#pragma once

#include <initializer_list>
#include <string>

#include "modem/hdlc.h"

namespace kivo::test {

// The octets as a string: bytes({0xFF, 0x13, 0x80}).
std::string bytes(std::initializer_list<int> list);
// A frame record holding exactly these octets.
HdlcFrame frame_of(const std::string& octets);
// The octets a frame record holds, as a string.
std::string octets_of(const HdlcFrame& frame);

}  // namespace kivo::test
