// The audio in an RTP datagram: where it lies after the fixed header, the
// contributing sources and any extension, and before any padding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::sippeer {

constexpr std::size_t rtp_header_bytes = 12;

struct RtpPayload {
    int type = 0;  // payload type: 0 PCMU, 8 PCMA ...
    uint16_t seq = 0;
    std::size_t start = 0;   // of the payload within the datagram
    std::size_t length = 0;  // of the payload
};

// False when the datagram is no RTP version 2 or its lengths do not fit it.
bool read_rtp(const uint8_t* datagram, std::size_t size, RtpPayload& out);

// The fixed header of a packet with no sources or extension.
void write_rtp_header(uint8_t* out, int type, uint16_t seq, uint32_t time, uint32_t ssrc);

}  // namespace kivo::sippeer
