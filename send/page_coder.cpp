#include "send/page_coder.h"

#include <cstring>

namespace kivo {

void mh_white_span(BitWriter& w, const PageLayout& l, int n)
{
    mh_white_run(w, l.font == 24 ? n : 2 * n);
}

void mh_black_span(BitWriter& w, const PageLayout& l, int n)
{
    mh_black_run(w, l.font == 24 ? n : 2 * n);
}

// Runs are merged across bytes through byte_runs, so a white row costs one
// look-up per byte and two codes; whole white or black bytes skip the table.
void encode_row(BitWriter& w, const PageLayout& l, const std::uint8_t* row)
{
    mh_put_eol(w);
    const int m = margin_pixels(l);
    bool black = false;
    int run = m;
    const int bytes = l.width >> 3;
    for (int i = 0; i < bytes; ++i) {
        // Inside white, eight white bytes at a time: most of a text row is
        // the space between strokes.
        if (!black) {
            std::uint64_t word = 0;
            while (i + 8 <= bytes && (std::memcpy(&word, row + i, 8), word == 0)) {
                run += 64;
                i += 8;
            }
            if (i >= bytes) break;
        }
        const std::uint8_t b = row[i];
        if (b == 0x00 || b == 0xFF) {
            const bool byte_black = b == 0xFF;
            if (byte_black == black) {
                run += 8;
            } else {
                if (black) mh_black_span(w, l, run); else mh_white_span(w, l, run);
                black = byte_black;
                run = 8;
            }
            continue;
        }
        for (std::uint8_t e : byte_runs[b]) {
            if (e == 0) break;
            const bool e_black = (e & run_black) != 0;
            const int length = e & run_length_mask;
            if (e_black == black) {
                run += length;
            } else {
                if (black) mh_black_span(w, l, run); else mh_white_span(w, l, run);
                black = e_black;
                run = length;
            }
        }
    }
    const int text = l.width & ~7;
    const int rest = l.font == 24 ? scan_line_dots - text - l.left_margin : scan_line_dots / 2 - m - text;
    if (black) {
        mh_black_span(w, l, run);
        mh_white_span(w, l, rest);
    } else {
        mh_white_span(w, l, run + rest);
    }
}

void code_blank_lines(BitWriter& w, int n)
{
    for (int i = 0; i < n; ++i) mh_blank_line(w);
}

void code_rule_line(BitWriter& w, const PageLayout& l)
{
    const int length = l.full_width & ~15;
    mh_put_eol(w);
    mh_white_run(w, l.left_margin);
    mh_black_run(w, length);
    mh_white_run(w, scan_line_dots - l.left_margin - length);
}

}  // namespace kivo
