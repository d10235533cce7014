// The MH decoder of received pages: the code graph, the lines it keeps and
// drops, the page end, and the two ways it hands lines on (drawn dots for
// PCX, the codes as received for MH).
#include "coding/mh_decoder.h"

#include "coding/mh.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kivo {
namespace {

using Line = std::array<std::uint8_t, scan_line_bytes>;

struct Collected final : LineSink {
    std::vector<Line> lines;
    std::vector<std::vector<std::uint16_t>> runs;
    void accept_line(const MhDecoder& d) override {
        EXPECT_EQ(d.good_lines, static_cast<int>(lines.size()));
        lines.push_back(d.scan_line);
        runs.emplace_back(d.run_list.begin(), d.run_list.begin() + d.run_count);
    }
};

// Page data in line order, as a modem delivers it behind its connect line.
struct PageData {
    BitWriter w;
    PageData() {
        mh_begin(w, nullptr);
        for (char c : std::string("\r\nCONNECT\r\n")) mh_put_bits(w, static_cast<std::uint8_t>(c), 8);
    }
    PageData& eol() { return code(mh_eol_code); }
    PageData& code(MhCode c) {
        mh_put_code(w, c);
        return *this;
    }
    PageData& white(int n) { return code(mh_white_code(n)); }
    PageData& black(int n) { return code(mh_black_code(n)); }
    PageData& zeros(int bits) {
        for (int i = 0; i < bits; ++i) mh_put_bits(w, 0, 1);
        return *this;
    }
    PageData& rtc() {
        for (int i = 0; i < 6; ++i) eol();
        return *this;
    }
    std::vector<std::uint8_t> bytes() {
        std::vector<std::uint8_t> b = w.out;
        if (w.pending != 0) b.push_back(static_cast<std::uint8_t>(w.acc));
        b.push_back(0x10);  // DLE ETX, the end of the modem's data
        b.push_back(0x03);
        return b;
    }
};

struct Decoded {
    Collected sink;
    bool ended = false;
    int good_lines = 0;
};

Decoded decode(const std::vector<std::uint8_t>& data, bool keep_runs = false, bool reverse = false) {
    Decoded r;
    MhDecoder d;
    d.keep_runs = keep_runs;
    d.reverse_bits = reverse;
    mh_decode_start(d);
    r.ended = mh_decode_bytes(d, data.data(), data.size(), r.sink);
    r.good_lines = d.good_lines;
    return r;
}

// The dots of a line as text: '#' black, '.' white, shortened to the first
// and last black dot for readable failures.
std::vector<int> black_dots(const Line& line) {
    std::vector<int> dots;
    for (int x = 0; x < scan_line_dots; ++x)
        if ((line[static_cast<std::size_t>(x / 8)] >> (7 - x % 8)) & 1) dots.push_back(x);
    return dots;
}

std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int x = from; x < to; ++x) v.push_back(x);
    return v;
}

TEST(DecodeGraph, EveryCodeLeadsToItsRunAndOnlyLongZeroRunsAreInvalid) {
    const DecodeGraph& g = decode_graph();
    // 8, 9 and 10 zeros followed by a one, in each of the two trees.
    EXPECT_EQ(g.invalid_codes, 6);
    auto walk = [&g](std::uint16_t from, MhCode c) {
        std::uint16_t at = from;
        for (int i = 0; i < c.bits; ++i) {
            if (i > 0) {
                EXPECT_EQ(g.nodes[at].value, node_inner);
            }
            at = g.nodes[at].next[(c.code >> i) & 1];
        }
        return g.nodes[at].value;
    };
    for (int run = 0; run < 64; ++run) {
        EXPECT_EQ(walk(g.white_root, mh_white_terminating[run]), run);
        EXPECT_EQ(walk(g.black_root, mh_black_terminating[run]), run);
    }
    for (int i = 0; i < 27; ++i) {
        EXPECT_EQ(walk(g.white_root, mh_white_makeup[i]), 64 * (i + 1));
        EXPECT_EQ(walk(g.black_root, mh_black_makeup[i]), 64 * (i + 1));
    }
    // Extended make-up codes, shared by both colours: 1792, 1984 and 2560.
    for (std::uint16_t root : {g.white_root, g.black_root}) {
        EXPECT_EQ(walk(root, MhCode{0x080, 11}), 1792);
        EXPECT_EQ(walk(root, MhCode{0x480, 12}), 1984);
        EXPECT_EQ(walk(root, MhCode{0xF80, 12}), 2560);
        EXPECT_EQ(walk(root, mh_eol_code), node_eol);
        EXPECT_EQ(walk(root, MhCode{0x200, 10}), node_inner);  // 9 zeros, a one: back to the hunt
    }
}

// Every white run 0..1728 followed by the black rest of the line: all
// terminating and make-up codes of both colours, drawn where they belong.
TEST(MhDecoder, DrawsEverySplitOfALineBetweenWhiteAndBlack) {
    PageData page;
    page.eol();
    for (int k = 0; k <= scan_line_dots; ++k) {
        mh_white_run(page.w, k);
        mh_black_run(page.w, scan_line_dots - k);
        page.eol();
    }
    const Decoded r = decode(page.rtc().bytes());
    ASSERT_EQ(r.sink.lines.size(), 1729u);
    EXPECT_TRUE(r.ended);
    for (int k = 0; k <= scan_line_dots; k += 1) {
        const std::vector<int> dots = black_dots(r.sink.lines[static_cast<std::size_t>(k)]);
        ASSERT_EQ(dots, range(k, scan_line_dots)) << "white run " << k;
    }
}

TEST(MhDecoder, KeepsOnlyLinesOfExactly1728Dots) {
    struct Case {
        const char* what;
        std::vector<std::pair<char, int>> codes;  // 'w' or 'b' and the run of one code, 'x' extended 1792
        bool kept;
        int first_black, end_black;  // black dots [first, end) when kept
    };
    const Case cases[] = {
        {"white make-up 1728 and terminating 0", {{'w', 1728}, {'w', 0}}, true, 0, 0},
        {"two white make-ups 1664 + 64", {{'w', 1664}, {'w', 64}}, true, 0, 0},
        {"white 1664 + 63 and black 1", {{'w', 1664}, {'w', 63}, {'b', 1}}, true, 1727, 1728},
        {"black run ending at dot 1728", {{'w', 960}, {'w', 40}, {'b', 704}, {'b', 24}}, true, 1000, 1728},
        {"black run ending at dot 1729", {{'w', 960}, {'w', 41}, {'b', 704}, {'b', 24}}, false, 0, 0},
        {"short line", {{'w', 1664}, {'w', 63}}, false, 0, 0},
        {"white 1792 (extended make-up)", {{'x', 1792}}, false, 0, 0},
    };
    for (const Case& c : cases) {
        PageData page;
        page.eol();
        for (auto [colour, run] : c.codes) {
            if (colour == 'w') page.white(run);
            if (colour == 'b') page.black(run);
            if (colour == 'x') page.code(MhCode{0x080, 11});  // 00000001000
        }
        // A second line, all black, checks that the next line starts clean
        // at dot 0 whatever happened to the first.
        page.eol().white(0).black(1728).black(0).rtc();
        const Decoded r = decode(page.bytes());
        ASSERT_EQ(r.sink.lines.size(), c.kept ? 2u : 1u) << c.what;
        if (c.kept) {
            EXPECT_EQ(black_dots(r.sink.lines[0]), range(c.first_black, c.end_black)) << c.what;
        }
        EXPECT_EQ(black_dots(r.sink.lines.back()), range(0, scan_line_dots)) << c.what;
    }
}

TEST(MhDecoder, SkipsToTheNextEolAfterAnInvalidCode) {
    PageData page;
    page.eol().white(64).white(36).zeros(9).code(MhCode{1, 1}).black(20).white(1600);  // no code, then junk
    page.eol().white(10).black(8).white(1664).white(46).rtc();
    const Decoded r = decode(page.bytes());
    ASSERT_EQ(r.sink.lines.size(), 1u);
    EXPECT_EQ(black_dots(r.sink.lines[0]), range(10, 18));
}

TEST(MhDecoder, AcceptsFillBeforeEveryEol) {
    PageData page;
    page.zeros(3).eol().white(1728).white(0).zeros(1).eol().white(1728).white(0).zeros(200).rtc();
    EXPECT_EQ(decode(page.bytes()).sink.lines.size(), 2u);
}

TEST(MhDecoder, EndsThePageAtTheFifthEmptyLineInARow) {
    // Behind the connect line an EOL, one line and the six EOLs of RTC: the
    // line is kept and the sixth EOL ends the page; what follows is unread.
    PageData page;
    page.eol().white(1728).white(0).rtc().white(1728).white(0).eol();
    Decoded r = decode(page.bytes());
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.good_lines, 1);

    // Five EOLs at the top end the page at once.
    PageData top;
    top.eol().eol().eol().eol().eol().white(1728).white(0).eol();
    r = decode(top.bytes());
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.good_lines, 0);

    // Four are not the end; a short line between empty ones restarts the count.
    PageData four;
    four.eol().eol().eol().eol().white(1728).white(0).eol().white(5).eol().eol().eol().eol().eol();
    four.white(1728).white(0).eol();
    r = decode(four.bytes());
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(r.good_lines, 2);
}

TEST(MhDecoder, DataWithoutEolOrEndingMidLineKeepsNothingOfIt) {
    std::vector<std::uint8_t> garbage(5000);
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11) | 1;
    EXPECT_EQ(decode(garbage).good_lines, 0);

    PageData cut;
    cut.eol().white(1728).white(0).eol().white(1728);  // the file ends in the second line
    const std::vector<std::uint8_t> whole = cut.bytes();
    const std::vector<std::uint8_t> bytes(whole.begin(), whole.end() - 2);
    EXPECT_EQ(decode(bytes).good_lines, 1);
}

// GCC 12 at -O3 inlines the vectors' clean-up into this test and then warns
// (-Wfree-nonheap-object) of a delete at an offset no pointer here can have:
// a false positive of that compiler, silenced for this test only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
TEST(MhDecoder, ReversedBitsDecodeLikeTheLineOrder) {
    PageData page;
    page.eol();
    for (int k = 0; k < 200; k += 7) {
        mh_white_run(page.w, k * 8);
        mh_black_run(page.w, 13);
        mh_white_run(page.w, scan_line_dots - k * 8 - 13);
        page.eol();
    }
    const std::vector<std::uint8_t> bytes = page.rtc().bytes();
    std::vector<std::uint8_t> reversed = bytes;
    for (std::uint8_t& b : reversed) {
        std::uint8_t r = 0;
        for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1) << (7 - i)));
        b = r;
    }
    const Decoded plain = decode(bytes);
    const Decoded turned = decode(reversed, false, true);
    EXPECT_EQ(plain.good_lines, 29);
    EXPECT_EQ(turned.sink.lines, plain.sink.lines);
}
#pragma GCC diagnostic pop

TEST(MhDecoder, KeepsTheCodesOfALineAsReceived) {
    PageData page;
    page.eol().white(64).white(64).white(2).black(1536).black(0).white(0).black(0).white(62).rtc();
    const Decoded r = decode(page.bytes(), true);
    ASSERT_EQ(r.sink.runs.size(), 1u);
    const std::uint16_t b = run_list_black;
    EXPECT_EQ(r.sink.runs[0],
              (std::vector<std::uint16_t>{64, 64, 2, static_cast<std::uint16_t>(b | 1536), b, 0, b, 62}));
}

// A 1728-dot line can hold any number of zero-length runs; one with more
// codes than the run list holds is dropped, in both output modes alike.
TEST(MhDecoder, DropsALineWithMoreCodesThanTheRunListHolds) {
    for (int codes : {run_list_size, run_list_size + 2}) {
        PageData page;
        page.eol();
        for (int i = 0; i < codes - 2; i += 2) page.white(0).black(0);
        page.white(1728).white(0).eol();
        page.eol().white(1728).white(0).rtc();
        for (bool keep_runs : {false, true}) {
            const Decoded r = decode(page.bytes(), keep_runs);
            const int expected = codes <= run_list_size ? 2 : 1;
            EXPECT_EQ(r.good_lines, expected) << codes << " codes, keep_runs " << keep_runs;
        }
    }
}

}  // namespace
}  // namespace kivo
