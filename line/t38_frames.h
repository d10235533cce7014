// The HDLC frames a Class 1 modem passes between the program and a T.38
// line side: how much of a received frame the engine can hand on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::line {

// The engine hands a received frame to the program through a buffer of
// room bytes: the frame with each DLE doubled, then its two FCS bytes (each
// perhaps doubled) and DLE ETX. Returns how many of the frame's first len
// bytes fit, len itself when the whole frame does.
std::size_t frame_bytes_that_fit(const uint8_t* frame, std::size_t len, std::size_t room);

}  // namespace kivo::line
