// Bit order. Fax data and T.30 frames travel least significant bit first,
// while T.30 writes octets and the usual files hold bytes first bit in bit 7:
// the one table that turns a byte from one order into the other.
#pragma once

#include <array>
#include <cstdint>

namespace kivo {

// Entry x is x with its eight bits in reverse order.
inline constexpr std::array<std::uint8_t, 256> bit_reverse_table = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned x = 0; x < 256; ++x) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (x & (1u << bit)) r |= 0x80u >> bit;
        t[x] = static_cast<std::uint8_t>(r);
    }
    return t;
}();
static_assert(bit_reverse_table[0x01] == 0x80);
static_assert(bit_reverse_table[0xC2] == 0x43);

}  // namespace kivo
