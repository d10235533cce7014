#include "sippeer/rtp_payload.h"

namespace kivo::sippeer {

bool read_rtp(const uint8_t* d, std::size_t size, RtpPayload& out) {
    if (size < rtp_header_bytes || (d[0] >> 6) != 2) return false;
    std::size_t head = rtp_header_bytes + 4 * static_cast<std::size_t>(d[0] & 0x0f);
    if ((d[0] & 0x10) != 0) {
        // The extension: a 4-byte header whose second half counts its words.
        if (head + 4 > size) return false;
        head += 4 + 4 * static_cast<std::size_t>((d[head + 2] << 8) | d[head + 3]);
    }
    if (head > size) return false;
    std::size_t padding = 0;
    if ((d[0] & 0x20) != 0) {
        // Padding: its last byte counts the padding bytes, itself included.
        padding = d[size - 1];
        if (padding == 0 || padding > size - head) return false;
    }
    out.type = d[1] & 0x7f;
    out.seq = static_cast<uint16_t>((d[2] << 8) | d[3]);
    out.start = head;
    out.length = size - head - padding;
    return true;
}

void write_rtp_header(uint8_t* out, int type, uint16_t seq, uint32_t time, uint32_t ssrc) {
    out[0] = 0x80;  // version 2, no padding, extension or sources
    out[1] = static_cast<uint8_t>(type & 0x7f);
    out[2] = static_cast<uint8_t>(seq >> 8);
    out[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<uint8_t>(time >> (24 - 8 * i));
        out[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
}

}  // namespace kivo::sippeer
