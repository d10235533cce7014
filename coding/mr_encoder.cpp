#include "coding/mr_encoder.h"

#include <cstddef>
#include <cstdlib>

namespace kivo {

namespace {

int put(BitWriter& w, MhCode c) {
    mh_put_code(w, c);
    return c.bits;
}

// The element at `i`, or `width` past the end (the imaginary changing
// elements just after the line).
int at(const ChangingElements& e, std::size_t i, int width) { return i < e.size() ? e[i] : width; }

}  // namespace

// Elements at even indexes turn the line black, those at odd ones white.
// Two places back from an earlier b1 every element of either colour is
// already left of a0, so the search may start there.
std::size_t mr_find_b1(const ChangingElements& ref, int a0, bool black, std::size_t from) {
    std::size_t i = from >= 2 ? from - 2 : 0;
    if ((i & 1) != (black ? 1u : 0u)) ++i;
    while (i < ref.size() && ref[i] <= a0) i += 2;
    return i;
}

int mr_encode_line(BitWriter& w, const ChangingElements& coding, const ChangingElements& reference, int width) {
    int bits = 0;
    int a0 = -1;  // the imaginary white dot before the line
    bool black = false;
    std::size_t ia = 0;  // index of a1 in coding
    std::size_t ib = 0;  // index of b1 in reference
    while (a0 < width) {
        while (ia < coding.size() && coding[ia] <= a0) ++ia;
        const int a1 = at(coding, ia, width);
        ib = mr_find_b1(reference, a0, black, ib);
        const int b1 = at(reference, ib, width);
        const int b2 = at(reference, ib + 1, width);
        if (b2 < a1) {
            bits += put(w, mr_pass_code);
            a0 = b2;
        } else if (std::abs(a1 - b1) <= 3) {
            bits += put(w, mr_vertical_codes[a1 - b1 + 3]);
            a0 = a1;
            black = !black;
        } else {
            const int a2 = at(coding, ia + 1, width);
            const int start = a0 < 0 ? 0 : a0;
            bits += put(w, mr_horizontal_code);
            bits += mh_put_run(w, a1 - start, black);
            bits += mh_put_run(w, a2 - a1, !black);
            a0 = a2;
        }
    }
    return bits;
}

}  // namespace kivo
