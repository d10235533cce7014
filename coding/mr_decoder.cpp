/*
 * Decodes a page held in memory through two_d::BitReader, reading each line between EOLs either as
 * MH run codes or as two-dimensional mode codes against the reference line's changing elements.
 * next_line handles one line: the optional tag bit, the decode, the check for fill and EOL, then
 * the choice between keeping the row and repeating the last good one. PageState carries the last
 * good row, its changing elements and the counters of empty and damaged lines from one call to the
 * next. Every line reaches the sink through hand_over, which also rebuilds the run list.
 * t4_decode_page must find the first EOL before any line is read.
 */
#include "coding/mr_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "coding/mr_encoder.h"
#include "coding/two_d_lines.h"

namespace kivo {

using two_d::BitReader;
using two_d::LineState;
using two_d::Read;

namespace {

constexpr int first_tree_node = 12;  // decode graph nodes below are the EOL hunt
constexpr int eol_zeros = 11;        // zeros before the one bit of an EOL

// Skips to just after the next EOL. False at the end of the data.
bool hunt_eol(BitReader& r) {
    // A one after eleven or more zeros ends an EOL, and a one after fewer resets the count; for
    // example, twelve zeros and then a one return true.
    for (int zeros = 0;;) {
        const int b = r.bit();
        if (b < 0) return false;
        if (b == 0) {
            ++zeros;
        } else {
            if (zeros >= eol_zeros) return true;
            zeros = 0;
        }
    }
}

// One MH code of the colour's tree: a run length into `run`, or an EOL.
Read read_code(BitReader& r, bool black, int& run) {
    const DecodeGraph& g = decode_graph();
    std::uint16_t node = black ? g.black_root : g.white_root;
    while (true) {
        const int b = r.bit();
        if (b < 0) return Read::end;
        node = g.nodes[node].next[b];
        // close_gaps sends every bit sequence that is no code to hunt_start, so an index below the
        // trees means an invalid code.
        if (node < first_tree_node) return Read::invalid;
        const std::uint16_t value = g.nodes[node].value;
        if (value == node_inner) continue;
        if (value == node_eol) return Read::eol;
        run = value;
        return Read::done;
    }
}

// A whole run: make-up codes, then the terminating code.
Read read_run(BitReader& r, bool black, int& run) {
    run = 0;
    for (int code = 0;;) {
        const Read got = read_code(r, black, code);
        if (got != Read::done) return got;
        run += code;
        // Stopping once the sum passes a line keeps a long chain of make-up codes from growing
        // without bound.
        if (run > scan_line_dots) return Read::invalid;
        if (code < 64) return Read::done;
    }
}

// The zeros of fill and the EOL after a complete line.
Read expect_eol(BitReader& r) {
    // Any number of fill zeros may come first, but a one after fewer than eleven zeros means the
    // line carried extra bits.
    for (int zeros = 0;;) {
        const int b = r.bit();
        if (b < 0) return Read::end;
        if (b == 0) {
            ++zeros;
        } else {
            return zeros >= eol_zeros ? Read::eol : Read::invalid;
        }
    }
}

void draw(std::uint8_t* row, int from, int to) {
    // Sets dots from..to-1, with dot 0 in bit 7 of byte 0, the same layout as
    // MhDecoder::scan_line.
    for (int x = from; x < to; ++x) row[x >> 3] = static_cast<std::uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
}

// Colours alternate only after terminating codes, and the line is complete only when a terminating
// code lands exactly on 1728. For example, white 1664 plus 36 followed by black 28 gives 1728.
Read read_line_1d(BitReader& r, LineState& s) {
    int pos = 0;
    while (true) {
        int run = 0;
        const Read got = read_code(r, s.black, run);
        if (got != Read::done) return got;
        ++s.codes;
        if (pos + run > scan_line_dots) return Read::invalid;
        if (s.black) draw(s.row, pos, pos + run);
        pos += run;
        if (run >= 64) continue;
        s.black = !s.black;
        if (pos == scan_line_dots) return Read::done;
    }
}

// Mode codes of a two-dimensional line.
enum class Mode { pass, horizontal, vertical, eol, invalid, end };

Mode read_mode(BitReader& r, int& offset) {
    int zeros = 0;
    int b = 0;
    while ((b = r.bit()) == 0) ++zeros;
    if (b < 0) return Mode::end;
    auto second = [&r](int right, int left, int& out) {
        const int c = r.bit();
        if (c < 0) return false;
        out = c == 1 ? right : left;
        return true;
    };
    // The number of zeros before the first one picks the mode, and cases 1, 4 and 5 read one more
    // bit for the direction: 010 gives VL1, 011 gives VR1 and 001 gives horizontal, matching
    // mr_vertical_codes read from bit 0.
    switch (zeros) {
    case 0: offset = 0; return Mode::vertical;
    case 1: return second(1, -1, offset) ? Mode::vertical : Mode::end;
    case 2: return Mode::horizontal;
    case 3: return Mode::pass;
    case 4: return second(2, -2, offset) ? Mode::vertical : Mode::end;
    case 5: return second(3, -3, offset) ? Mode::vertical : Mode::end;
    // Six zeros are an extension code, seven to ten are invalid, and eleven or more are an EOL.
    default: return zeros >= eol_zeros ? Mode::eol : Mode::invalid;  // 6: an extension, not used by fax
    }
}

Read horizontal(BitReader& r, LineState& s, int start) {
    int r1 = 0, r2 = 0;
    Read got = read_run(r, s.black, r1);
    if (got == Read::done) got = read_run(r, !s.black, r2);
    if (got != Read::done) return got;
    s.codes += 2;
    const int a1 = start + r1;
    const int a2 = a1 + r2;
    if (a2 > scan_line_dots) return Read::invalid;
    draw(s.row, s.black ? start : a1, s.black ? a1 : a2);
    s.a0 = a2;
    return Read::done;
}

}  // namespace

Read two_d::read_line_2d(BitReader& r, LineState& s, const ChangingElements& ref) {
    while (s.a0 < scan_line_dots) {
        int offset = 0;
        const Mode mode = read_mode(r, offset);
        if (mode == Mode::eol) return Read::eol;
        if (mode == Mode::end) return Read::end;
        if (mode == Mode::invalid) return Read::invalid;
        s.ib = mr_find_b1(ref, s.a0, s.black, s.ib);
        const std::size_t ib = s.ib;
        const int b1 = ib < ref.size() ? ref[ib] : scan_line_dots;
        const int b2 = ib + 1 < ref.size() ? ref[ib + 1] : scan_line_dots;
        // a0 may sit before the line, so it is clamped to dot 0 before drawing.
        const int start = std::max(s.a0, 0);
        if (mode == Mode::horizontal) {
            const Read got = horizontal(r, s, start);
            if (got != Read::done) return got;
            continue;
        }
        ++s.codes;
        const int to = mode == Mode::pass ? b2 : b1 + offset;
        // Every mode must move a0 right and stay within the line, which also ends the loop. For
        // example, a0=500, b1=502 and VL3 give 499, which is invalid.
        if (to <= s.a0 || to > scan_line_dots) return Read::invalid;
        if (s.black) draw(s.row, start, to);
        s.a0 = to;
        if (mode == Mode::vertical) s.black = !s.black;
    }
    return Read::done;
}

// Copies the row, and when runs are kept, splits each run between changing elements into a make-up
// part and a terminating part, white first. A 1728-dot white line becomes 1728 and then 0.
void two_d::hand_over(MhDecoder& d, const std::uint8_t* row, LineSink& sink) {
    std::memcpy(d.scan_line.data(), row, scan_line_bytes);
    d.run_count = 0;
    if (d.keep_runs) {
        const ChangingElements e = changing_elements(row, scan_line_dots);
        int pos = 0;
        for (std::size_t i = 0; i <= e.size(); ++i) {
            const int next = i < e.size() ? e[i] : scan_line_dots;
            const int run = next - pos;
            const std::uint16_t colour = (i & 1) != 0 ? run_list_black : 0;
            if (run >= 64)
                d.run_list[static_cast<std::size_t>(d.run_count++)] =
                    static_cast<std::uint16_t>(colour | (run / 64 * 64));
            d.run_list[static_cast<std::size_t>(d.run_count++)] = static_cast<std::uint16_t>(colour | (run % 64));
            pos = next;
            if (pos >= scan_line_dots) break;
        }
    }
    sink.accept_line(d);
    // The counter goes up after the sink runs, so the sink sees the number of earlier lines.
    ++d.good_lines;
}

namespace {

using two_d::hand_over;
using two_d::read_line_2d;

struct PageState {
    std::array<std::uint8_t, scan_line_bytes> last{};  // the last good line: stand-in and reference
    ChangingElements reference;
    int empty_eols = 0;
    int bad_run = 0;  // damaged lines in a row so far
};

// Decodes the line after an EOL. Returns false when the page has ended.
bool next_line(BitReader& r, bool two_d, PageState& p, MhDecoder& d, LineSink& sink, T4PageStats& stats) {
    bool one_d = true;
    if (two_d) {
        const int tag = r.bit();
        if (tag < 0) return false;
        one_d = tag == 1;
    }
    std::array<std::uint8_t, scan_line_bytes> row{};
    LineState s{row.data()};
    Read got = one_d ? read_line_1d(r, s) : read_line_2d(r, s, p.reference);
    // An EOL with no codes before it is an empty line, and the fifth in a row ends the page.
    if (got == Read::eol && s.codes == 0) return ++p.empty_eols <= 4;  // the fifth empty line ends the page
    p.empty_eols = 0;
    const bool complete = got == Read::done;
    if (complete) got = expect_eol(r);
    if (got == Read::end && !complete) return false;  // unfinished at the end of the data: not kept
    if (complete && got != Read::invalid) {
        p.last = row;
        p.reference = changing_elements(row.data(), scan_line_dots);
        p.bad_run = 0;
    } else {
        ++stats.bad_lines;
        stats.longest_bad_run = std::max(stats.longest_bad_run, ++p.bad_run);
    }
    hand_over(d, p.last.data(), sink);
    ++stats.lines;
    if (got == Read::end) return false;
    // After a damaged line the bits are skipped up to the next EOL to find the start of the next
    // line.
    return got == Read::eol || hunt_eol(r);
}

struct CountingSink final : LineSink {
    void accept_line(const MhDecoder&) override {}
};

}  // namespace

T4PageStats mh_page_stats(const MhDecoder& d) {
    T4PageStats s;
    s.lines = d.good_lines;
    s.dropped_lines = d.dropped_lines;
    s.longest_bad_run = d.longest_bad_run;
    return s;
}

T4PageStats t4_decode_page(MhDecoder& d, const std::vector<std::uint8_t>& data, bool two_d, LineSink& sink) {
    mh_decode_start(d);
    T4PageStats stats;
    BitReader r{data, d.reverse_bits};
    PageState page;
    // Without any EOL no line is handed over.
    if (!hunt_eol(r)) return stats;
    while (next_line(r, two_d, page, d, sink, stats)) {}
    return stats;
}

// Decodes the page twice on one decoder, and t4_decode_page resets it each time; CountingSink
// drops the lines.
bool t4_data_is_two_dimensional(const std::vector<std::uint8_t>& data, bool reverse_bits) {
    MhDecoder d;
    d.reverse_bits = reverse_bits;
    CountingSink none;
    const T4PageStats mr = t4_decode_page(d, data, true, none);
    const T4PageStats mh = t4_decode_page(d, data, false, none);
    return mr.clean_lines() > mh.clean_lines();
}

}  // namespace kivo
