// HDLC at bit level, for page data under error correction: the modem moves
// raw bits under "AT+FTM=" and "AT+FRM=", so the host itself frames the
// page data (flags, zero-bit stuffing after five ones, the 16-bit frame
// check sequence) and finds the frames again in the bits it receives.
// Sender and receiver share these pure routines; bits go on the line in
// octet order, the first bit of each octet in bit 0, as the modem moves
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo {

inline constexpr std::uint8_t hdlc_flag = 0x7E;

// The frame check sequence of `n` octets (CRC-16, polynomial x^16 + x^12 +
// x^5 + 1, preset to ones, complemented), as the two octets that follow
// them on the line: the low octet first.
std::uint16_t hdlc_fcs(const std::uint8_t* octets, std::size_t n);
// Whether `n` octets end with a correct frame check sequence.
bool hdlc_fcs_good(const std::uint8_t* octets, std::size_t n);

// Bits on their way to the modem: whole octets in `out`, the bits of the
// next octet in `pending`.
struct HdlcBitWriter {
    std::vector<std::uint8_t> out;
    std::uint8_t pending = 0;
    int pending_bits = 0;
    int ones = 0;  // ones in a row inside the current frame, for stuffing
};

// `count` flags.
void hdlc_put_flags(HdlcBitWriter& w, int count);
// One frame: its octets and their check sequence with a zero after every
// five ones in a row, then a closing flag (which may open the next frame).
void hdlc_put_frame(HdlcBitWriter& w, const std::uint8_t* octets, std::size_t n);
// Fills the last octet with the first bits of a flag, so that `out` holds
// every bit written.
void hdlc_flush_bits(HdlcBitWriter& w);

// Frames found in received bits. Frames whose check fails, that are not a
// whole number of octets or that outgrow `max_octets` are counted as bad
// and dropped; runs between flags shorter than a frame header are noise
// and not counted.
struct HdlcBitReader {
    explicit HdlcBitReader(std::size_t max = 300) : max_octets(max) {}

    std::size_t max_octets;                         // frame and check sequence, at most
    std::vector<std::vector<std::uint8_t>> frames;  // good frames, without their check octets
    int bad_frames = 0;

    // Internal state between calls.
    std::vector<std::uint8_t> current;
    std::uint8_t octet = 0;
    int octet_bits = 0;
    int ones = 0;
    bool hunting = true;  // before the first flag, after an abort or an overlong frame
};

// Takes the next received octets (first bit in bit 0).
void hdlc_read_bits(HdlcBitReader& r, const std::uint8_t* data, std::size_t n);

}  // namespace kivo
