// Modified READ (T.4 two-dimensional) coding of one scan line against its
// reference line, both held as their changing elements (coding/mh.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding/mh.h"

namespace kivo {

// Mode codes of the two-dimensional coding, first bit in bit 0.
inline constexpr MhCode mr_pass_code{0x8, 4};        // 0001
inline constexpr MhCode mr_horizontal_code{0x4, 3};  // 001
// Vertical modes by a1 - b1 + 3: VL3, VL2, VL1, V0, VR1, VR2, VR3.
inline constexpr MhCode mr_vertical_codes[7] = {
    {0x20, 7},  // 0000010
    {0x10, 6},  // 000010
    {0x2, 3},   // 010
    {0x1, 1},   // 1
    {0x6, 3},   // 011
    {0x30, 6},  // 000011
    {0x60, 7},  // 0000011
};

// Index in `reference` of b1, the first changing element right of a0 whose
// colour is the opposite of a0's (`black`: a0's colour is black); the size
// of `reference` when there is none. `from` is b1's index for an earlier a0
// of the same line (a0 only moves right): the search starts just before it
// instead of at the line's start.
std::size_t mr_find_b1(const ChangingElements& reference, int a0, bool black, std::size_t from = 0);

// Appends the two-dimensional code of the line `coding` against `reference`
// (both changing elements of `width`-dot lines; an all-white reference is
// empty). No EOL and no tag bit. Returns the bits written.
int mr_encode_line(BitWriter& w, const ChangingElements& coding, const ChangingElements& reference, int width);

}  // namespace kivo
