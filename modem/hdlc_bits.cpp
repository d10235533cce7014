#include "modem/hdlc_bits.h"

#include <array>

namespace kivo {

namespace {

// The CRC-16 table for the polynomial in the order bits go on the line
// (reflected: 8408h).
constexpr std::array<std::uint16_t, 256> crc_table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int b = 0; b < 8; ++b) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8408u : crc >> 1;
        t[i] = static_cast<std::uint16_t>(crc);
    }
    return t;
}();

// What the register holds after a frame and its correct check sequence.
constexpr std::uint16_t crc_good_residue = 0xF0B8;

std::uint16_t crc_run(const std::uint8_t* octets, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ crc_table[(crc ^ octets[i]) & 0xFF]);
    return crc;
}

void put_bit(HdlcBitWriter& w, unsigned bit) {
    w.pending = static_cast<std::uint8_t>(w.pending | (bit << w.pending_bits));
    if (++w.pending_bits == 8) {
        w.out.push_back(w.pending);
        w.pending = 0;
        w.pending_bits = 0;
    }
}

void put_flag(HdlcBitWriter& w) {
    for (int b = 0; b < 8; ++b) put_bit(w, (hdlc_flag >> b) & 1u);
    w.ones = 0;
}

void put_stuffed_octet(HdlcBitWriter& w, std::uint8_t octet) {
    for (int b = 0; b < 8; ++b) {
        const unsigned bit = (octet >> b) & 1u;
        put_bit(w, bit);
        w.ones = bit != 0 ? w.ones + 1 : 0;
        if (w.ones == 5) {
            put_bit(w, 0);
            w.ones = 0;
        }
    }
}

// A flag closed whatever came since the last one.
void close_frame(HdlcBitReader& r, std::size_t data_bits) {
    constexpr std::size_t header_octets = 4;  // address, control, two check octets
    if (!r.hunting && data_bits >= header_octets * 8) {
        if (data_bits % 8 != 0 || !hdlc_fcs_good(r.current.data(), data_bits / 8)) {
            ++r.bad_frames;
        } else {
            r.current.resize(data_bits / 8 - 2);
            r.frames.push_back(r.current);
        }
    }
    r.current.clear();
    r.octet = 0;
    r.octet_bits = 0;
    r.hunting = false;
}

void take_bit(HdlcBitReader& r, unsigned bit) {
    r.octet = static_cast<std::uint8_t>(r.octet | (bit << r.octet_bits));
    if (++r.octet_bits < 8) return;
    r.current.push_back(r.octet);
    r.octet = 0;
    r.octet_bits = 0;
    if (r.current.size() > r.max_octets) {
        ++r.bad_frames;
        r.hunting = true;
    }
}

void read_bit(HdlcBitReader& r, unsigned bit) {
    if (bit != 0) {
        ++r.ones;
        if (r.ones >= 7) {
            // An abort (or the line idle): nothing until the next flag.
            r.hunting = true;
            r.current.clear();
            r.octet = 0;
            r.octet_bits = 0;
        } else if (r.ones <= 5 && !r.hunting) {
            take_bit(r, 1);
        }
        return;
    }
    const int ones = r.ones;
    r.ones = 0;
    if (ones == 5) return;  // a stuffed zero
    if (ones == 6) {
        // A flag: the bits taken since the last one end with its first
        // zero and five ones, which are not data.
        const std::size_t taken = r.current.size() * 8 + static_cast<std::size_t>(r.octet_bits);
        close_frame(r, taken >= 6 ? taken - 6 : 0);
        return;
    }
    if (!r.hunting) take_bit(r, 0);
}

}  // namespace

std::uint16_t hdlc_fcs(const std::uint8_t* octets, std::size_t n) {
    return static_cast<std::uint16_t>(~crc_run(octets, n));
}

bool hdlc_fcs_good(const std::uint8_t* octets, std::size_t n) {
    return n >= 2 && crc_run(octets, n) == crc_good_residue;
}

void hdlc_put_flags(HdlcBitWriter& w, int count) {
    for (int i = 0; i < count; ++i) put_flag(w);
}

void hdlc_put_frame(HdlcBitWriter& w, const std::uint8_t* octets, std::size_t n) {
    w.ones = 0;
    for (std::size_t i = 0; i < n; ++i) put_stuffed_octet(w, octets[i]);
    const std::uint16_t fcs = hdlc_fcs(octets, n);
    put_stuffed_octet(w, static_cast<std::uint8_t>(fcs & 0xFF));
    put_stuffed_octet(w, static_cast<std::uint8_t>(fcs >> 8));
    put_flag(w);
}

void hdlc_flush_bits(HdlcBitWriter& w) {
    for (int b = 0; w.pending_bits != 0; ++b) put_bit(w, (hdlc_flag >> b) & 1u);
}

void hdlc_read_bits(HdlcBitReader& r, const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        for (int b = 0; b < 8; ++b) read_bit(r, (data[i] >> b) & 1u);
}

}  // namespace kivo
