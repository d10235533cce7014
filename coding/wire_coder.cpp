#include "coding/wire_coder.h"

namespace kivo {

namespace {

constexpr int rtc_eols = 6;  // return to control

// Zero bits until the line so far and the EOL (with its tag bit under MR)
// fill the minimum line time, then the EOL and the tag bit.
void end_of_line(WireCoder& c, bool next_one_d) {
    const bool two_d = c.coding.coding == Coding::mr;
    const int eol_bits = mh_eol_code.bits + (two_d ? 1 : 0);
    for (int fill = c.coding.min_line_bits - c.line_bits - eol_bits; fill > 0; fill -= 16)
        mh_put_bits(c.out, 0, fill < 16 ? fill : 16);
    mh_put_code(c.out, mh_eol_code);
    if (two_d) mh_put_bits(c.out, next_one_d ? 1 : 0, 1);
    c.line_bits = 0;
}

}  // namespace

int min_line_bits_for(int bit_rate, int min_scan_ms) {
    return static_cast<int>(static_cast<long>(bit_rate) * min_scan_ms / 1000);
}

void wire_begin_page(WireCoder& c, const WireCoding& coding) {
    mh_begin(c.out, nullptr);
    c.coding = coding;
    if (c.coding.k < 1) c.coding.k = 1;
    c.reference.clear();
    t6_begin_page(c.t6);
    c.lines = 0;
    // The page's first EOL has no line before it to fill.
    c.line_bits = c.coding.min_line_bits;
}

void wire_line(WireCoder& c, const std::uint8_t* row) {
    if (c.coding.coding == Coding::t6) {
        c.line_bits = t6_encode_line(c.out, c.t6, row);
        ++c.lines;
        return;
    }
    const bool one_d = c.coding.coding == Coding::mh || c.lines % c.coding.k == 0;
    end_of_line(c, one_d);
    ChangingElements line = changing_elements(row, scan_line_dots);
    c.line_bits =
        one_d ? mh_encode_line(c.out, line, scan_line_dots) : mr_encode_line(c.out, line, c.reference, scan_line_dots);
    c.reference = std::move(line);
    ++c.lines;
}

void wire_end_page(WireCoder& c) {
    if (c.coding.coding == Coding::t6) {
        t6_end_page(c.out);
        return;
    }
    for (int i = 0; i < rtc_eols; ++i) {
        end_of_line(c, true);
        c.line_bits = c.coding.min_line_bits;  // no fill between the EOLs of the return to control
    }
    if (c.out.pending > 0) mh_put_bits(c.out, 0, 8 - c.out.pending);
}

void recode_begin(PageRecoder& r, const WireCoding& coding) {
    wire_begin_page(r.coder, coding);
    r.decoder.reverse_bits = false;
    r.decoder.keep_runs = false;
    mh_decode_start(r.decoder);
    r.page_ended = false;
}

void recode_bytes(PageRecoder& r, const std::uint8_t* data, std::size_t size) {
    if (!r.page_ended) r.page_ended = mh_decode_bytes(r.decoder, data, size, r);
}

void recode_end(PageRecoder& r) { wire_end_page(r.coder); }

}  // namespace kivo
