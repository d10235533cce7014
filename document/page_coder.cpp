#include "document/page_coder.h"

#include <array>
#include <bit>
#include <cstring>

namespace kivo {
namespace {

// The whole code of every run 0..1728 (make-up code, if any, followed by
// the terminating code) in line order, at most 13 + 12 bits, so that the row
// coder appends each run in one step. Built once from the T.4 tables.
struct RunCode {
    std::uint32_t bits;
    int length;
};
using RunTable = std::array<RunCode, scan_line_dots + 1>;

RunTable make_run_table(const std::array<MhCode, 27>& makeup, const std::array<MhCode, 64>& terminating) {
    RunTable t{};
    for (int n = 0; n <= scan_line_dots; ++n) {
        const MhCode term = terminating[static_cast<std::size_t>(n % 64)];
        if (n < 64) {
            t[static_cast<std::size_t>(n)] = {term.code, term.bits};
        } else {
            const MhCode up = makeup[static_cast<std::size_t>(n / 64 - 1)];
            t[static_cast<std::size_t>(n)] = {up.code | (std::uint32_t{term.code} << up.bits), up.bits + term.bits};
        }
    }
    return t;
}

const RunTable white_runs = make_run_table(mh_white_makeup, mh_white_terminating);
const RunTable black_runs = make_run_table(mh_black_makeup, mh_black_terminating);

// Appends up to 25 bits; the accumulator holds at most 7 pending bits
// between calls, so they fit its 32 bits.
inline void put_run(BitWriter& w, const RunCode& c) {
    w.acc |= c.bits << w.pending;
    w.pending += c.length;
    while (w.pending >= 8) {
        w.out.push_back(static_cast<std::uint8_t>(w.acc));
        w.acc >>= 8;
        w.pending -= 8;
    }
}

inline void put_span(BitWriter& w, const RunTable& t, int scale, int n) {
    put_run(w, t[static_cast<std::size_t>(n * scale)]);
}

}  // namespace

void mh_white_span(BitWriter& w, const PageLayout& l, int n) { mh_white_run(w, l.font == 24 ? n : 2 * n); }

void mh_black_span(BitWriter& w, const PageLayout& l, int n) { mh_black_run(w, l.font == 24 ? n : 2 * n); }

// Runs are merged across bytes through byte_runs, so a white row costs one
// look-up per byte and two codes; whole white or black bytes skip the table.
void encode_row(BitWriter& w, const PageLayout& l, const std::uint8_t* row) {
    mh_put_eol(w);
    const int scale = l.font == 24 ? 1 : 2;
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
                put_span(w, black ? black_runs : white_runs, scale, run);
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
                put_span(w, black ? black_runs : white_runs, scale, run);
                black = e_black;
                run = length;
            }
        }
    }
    const int text = l.width & ~7;
    const int rest = l.font == 24 ? scan_line_dots - text - l.left_margin : scan_line_dots / 2 - m - text;
    if (black) {
        put_span(w, black_runs, scale, run);
        put_span(w, white_runs, scale, rest);
    } else {
        put_span(w, white_runs, scale, run + rest);
    }
    if (w.file != nullptr && w.out.size() >= 16384) mh_flush(w);
}

namespace {

constexpr int line_words = scan_line_dots / 64;
static_assert(scan_line_dots % 64 == 0);

// The first dot from `from` on that is not of the colour `black`;
// scan_line_dots when there is none.
int next_change(const std::uint64_t (&words)[line_words], int from, bool black) {
    const std::uint64_t flip = black ? ~std::uint64_t{0} : 0;
    int i = from / 64;
    std::uint64_t x = (words[i] ^ flip) & (~std::uint64_t{0} >> (from % 64));
    while (x == 0) {
        if (++i == line_words) return scan_line_dots;
        x = words[i] ^ flip;
    }
    return i * 64 + std::countl_zero(x);
}

}  // namespace

void encode_scan_line(BitWriter& w, const std::uint8_t* line) {
    mh_put_eol(w);
    std::uint64_t words[line_words];
    for (int i = 0; i < line_words; ++i) {
        std::uint64_t v = 0;
        std::memcpy(&v, line + 8 * i, 8);
        words[i] = std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
    }
    // Runs alternate from white (of length 0 when the line starts black);
    // a line that ends black ends with a white run of 0, as encode_row
    // codes it.
    bool black = false;
    for (int at = 0; at < scan_line_dots; black = !black) {
        const int end = next_change(words, at, black);
        put_run(w, (black ? black_runs : white_runs)[static_cast<std::size_t>(end - at)]);
        at = end;
    }
    if (!black) put_run(w, white_runs[0]);
    if (w.file != nullptr && w.out.size() >= 16384) mh_flush(w);
}

void code_blank_lines(BitWriter& w, int n) {
    for (int i = 0; i < n; ++i) mh_blank_line(w);
}

void code_rule_line(BitWriter& w, const PageLayout& l) {
    const int length = l.full_width & ~15;
    mh_put_eol(w);
    mh_white_run(w, l.left_margin);
    mh_black_run(w, length);
    mh_white_run(w, scan_line_dots - l.left_margin - length);
}

void append_coded_lines(BitWriter& w, const BitWriter& lines) {
    if (w.pending != 0) mh_put_bits(w, 0, 8 - w.pending);
    w.out.insert(w.out.end(), lines.out.begin(), lines.out.end());
    w.acc = lines.acc;
    w.pending = lines.pending;
    if (w.file != nullptr && w.out.size() >= 16384) mh_flush(w);
}

}  // namespace kivo
