// The bits of the DIS, DTC and DCS frames' FIF that kivosend and kivorec
// set or read, each named once by its T.30 bit number. Bit n sits in FIF
// octet (n - 1) / 8 + 1 (octet 1 is the first after the FCF) at value
// 1 << ((n - 1) % 8): octets are kept as exchanged with the modem, first
// bit on the line in the least significant place.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "modem/hdlc.h"

namespace kivo {

struct FifBit {
    int octet;           // FIF octet, 1 = the first after the FCF
    std::uint8_t value;  // the bit within it
};

constexpr FifBit t30_bit(int number) {
    return {(number - 1) / 8 + 1, static_cast<std::uint8_t>(1u << ((number - 1) % 8))};
}

// FIF octet `octet` with those of `bits` set that sit in it.
constexpr std::uint8_t fif_bits(int octet, std::initializer_list<FifBit> bits) {
    std::uint8_t v = 0;
    for (const FifBit& b : bits)
        if (b.octet == octet) v = static_cast<std::uint8_t>(v | b.value);
    return v;
}

namespace t30 {

// DIS: the station receives fax pages (T.4); DCS: the caller sends them.
inline constexpr FifBit fax_operation = t30_bit(10);
// The data signalling rate field, bits 11-14, in FIF octet 2 (the speed
// table's rate bits in modem/hdlc.h are values of it).
inline constexpr std::uint8_t rate_field = fif_bits(2, {t30_bit(11), t30_bit(12), t30_bit(13), t30_bit(14)});
static_assert(rate_field == dcs_rate_field);
inline constexpr FifBit fine = t30_bit(15);   // 7.7 lines/mm (DIS: taken, DCS: used)
inline constexpr FifBit two_d = t30_bit(16);  // two-dimensional coding (DIS: taken, DCS: used)
// Minimum scan line time, bits 21-23 (read b21, b22, b23 as a number).
inline constexpr FifBit scan_21 = t30_bit(21);
inline constexpr FifBit scan_22 = t30_bit(22);
inline constexpr FifBit scan_23 = t30_bit(23);
inline constexpr FifBit extend_3 = t30_bit(24);      // FIF octet 4 follows
inline constexpr FifBit ecm = t30_bit(27);           // error correction (DIS: taken, DCS: used)
inline constexpr FifBit small_frames = t30_bit(28);  // ... in frames of 64 octets
inline constexpr FifBit t6 = t30_bit(31);            // T.6 coding (with error correction)

}  // namespace t30

// The frame's FIF octet n (1 = the first after the FCF); 0 when the frame
// is too short to hold it.
inline std::uint8_t fif_octet(const HdlcFrame& frame, int n) {
    const int at = 2 + n;
    return at < frame.length && at < hdlc_max_octets ? frame.octets[at] : 0;
}

// Whether the frame carries the bit (false when too short to hold it).
inline bool fif_has(const HdlcFrame& frame, FifBit bit) { return (fif_octet(frame, bit.octet) & bit.value) != 0; }

// Sets or clears the bit in a frame long enough to hold it.
inline void fif_set(HdlcFrame& frame, FifBit bit, bool on) {
    if (2 + bit.octet >= hdlc_max_octets) return;
    std::uint8_t& o = frame.octets[2 + bit.octet];
    o = static_cast<std::uint8_t>(on ? o | bit.value : o & ~bit.value);
}

}  // namespace kivo
