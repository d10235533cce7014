#include "coding/t6_encoder.h"

#include <utility>

#include "coding/mh_decoder.h"

namespace kivo {

void t6_begin_page(T6Encoder& e) { e.reference.clear(); }

// A T.6 line is coded exactly as a two-dimensional MR line; only what
// surrounds the lines differs.
int t6_encode_line(BitWriter& w, T6Encoder& e, const std::uint8_t* row) {
    ChangingElements line = changing_elements(row, scan_line_dots);
    const int bits = mr_encode_line(w, line, e.reference, scan_line_dots);
    e.reference = std::move(line);
    return bits;
}

void t6_end_page(BitWriter& w) {
    mh_put_code(w, mh_eol_code);
    mh_put_code(w, mh_eol_code);
    if (w.pending > 0) mh_put_bits(w, 0, 8 - w.pending);
}

}  // namespace kivo
