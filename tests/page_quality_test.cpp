// What kivorec judges during a call before it answers: the training check
// (zeros unbroken for most of it) and a page received without error
// correction (clean lines counted apart from damaged ones, the share and
// the longest run of damaged lines against kivo.cfg's limits).
#include "receive/page_quality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding/mh.h"
#include "receive/receive_run.h"

namespace kivo {
namespace {

// Page data in line order, one letter a line: G a clean white line, B a
// damaged one (its runs end 64 dots into the line, before the next EOL).
// With `two_d`, each EOL has its tag bit (1: the line is coded in one
// dimension).
std::vector<std::uint8_t> page(const std::string& lines, bool two_d) {
    BitWriter w;
    mh_begin(w, nullptr);
    for (char c : std::string("\r\nCONNECT\r\n")) mh_put_bits(w, static_cast<std::uint8_t>(c), 8);
    const auto eol = [&] {
        mh_put_code(w, mh_eol_code);
        if (two_d) mh_put_bits(w, 1, 1);
    };
    for (char c : lines) {
        eol();
        mh_white_run(w, c == 'G' ? scan_line_dots : 64);
    }
    for (int i = 0; i < 6; ++i) eol();
    std::vector<std::uint8_t> data = w.out;
    if (w.pending != 0) data.push_back(static_cast<std::uint8_t>(w.acc));
    data.push_back(0x10);
    data.push_back(0x03);
    return data;
}

TEST(PageQuality, CountsCleanLinesApartFromDamagedOnes) {
    const struct {
        const char* lines;
        int clean, damaged, longest_run;
    } cases[] = {
        {"GGGGGG", 6, 0, 0},  {"GGBGGG", 5, 1, 1}, {"BBGBBBGG", 3, 5, 3},  // damage before the first clean line too
        {"GGGBBBB", 3, 4, 4},                                              // damage up to the page end
        {"BBB", 0, 3, 3},     {"", 0, 0, 0},
    };
    for (const auto& c : cases) {
        for (int coding : {coding_mh, coding_mr}) {
            SCOPED_TRACE(std::string(c.lines) + (coding == coding_mr ? " MR" : " MH"));
            const T4PageStats s = count_page_lines(page(c.lines, coding == coding_mr), coding, false);
            EXPECT_EQ(s.clean_lines(), c.clean);
            EXPECT_EQ(s.damaged_lines(), c.damaged);
            EXPECT_EQ(s.longest_bad_run, c.longest_run);
            // MR hands every line on (a damaged one as the line before it);
            // MH leaves damaged lines out.
            EXPECT_EQ(s.lines, coding == coding_mr ? c.clean + c.damaged : c.clean);
        }
    }
}

TEST(PageQuality, PageRefusedBeyondTheShareOrTheRunOfDamagedLines) {
    const auto stats = [](int clean, int damaged, int run) {
        T4PageStats s;
        s.lines = clean + damaged;
        s.bad_lines = damaged;
        s.longest_bad_run = run;
        return s;
    };
    const PageLimits defaults;
    EXPECT_EQ(defaults.bad_percent, 5);
    EXPECT_EQ(defaults.bad_run, 10);
    const struct {
        T4PageStats stats;
        PageLimits limits;
        bool confirmed;
    } cases[] = {
        {stats(1538, 0, 0), defaults, true},
        {stats(950, 50, 3), defaults, true},    // 5 % exactly
        {stats(949, 51, 3), defaults, false},   // just over
        {stats(1000, 10, 10), defaults, true},  // a run of the limit
        {stats(1000, 10, 11), defaults, false},
        {stats(1056, 482, 40), defaults, false},  // the page of a -33 dBm0 line
        {stats(1, 0, 0), defaults, false},        // fewer than two clean lines
        {stats(0, 0, 0), defaults, false},        // noise without a line end
        {stats(2, 500, 500), PageLimits{100, 1000}, true},
        {stats(1000, 1, 1), PageLimits{0, 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_acceptable(c.stats, c.limits), c.confirmed)
            << c.stats.clean_lines() << " clean, " << c.stats.damaged_lines() << " damaged, run "
            << c.stats.longest_bad_run;
    // MH damage (lines left out) counts the same as MR damage.
    T4PageStats mh;
    mh.lines = 949;
    mh.dropped_lines = 51;
    EXPECT_FALSE(page_acceptable(mh, defaults));
    mh.lines = 950;
    mh.dropped_lines = 50;
    EXPECT_TRUE(page_acceptable(mh, defaults));
}

TEST(PageQuality, ZeroRunsAreCountedInBitsAcrossOctets) {
    const struct {
        std::vector<std::uint8_t> octets;
        long longest;
    } cases[] = {
        {{}, 0},
        {{0xFF, 0xFF}, 0},
        {{0x00, 0x00, 0x00}, 24},
        // The first bit of an octet is its lowest: 01h leaves seven zeros
        // after its one, 80h has seven before its one.
        {{0x01, 0x00, 0x80}, 22},
        {{0x00, 0x10, 0x00, 0x00}, 3 + 16},
        {{0x00, 0x00, 0x10, 0x03}, 16 + 4},  // the data's DLE ETX ends it
    };
    for (const auto& c : cases) {
        ZeroRun z;
        z.add(c.octets.data(), c.octets.size());
        EXPECT_EQ(z.longest, c.longest) << c.octets.size();
    }
    // Added in pieces, the run goes on across them.
    ZeroRun pieces;
    const std::uint8_t zeros[3] = {};
    pieces.add(zeros, 3);
    pieces.add(zeros, 2);
    EXPECT_EQ(pieces.longest, 40);
}

TEST(PageQuality, TrainingCheckNeedsASecondOfUnbrokenZeros) {
    const auto check = [](int bit_rate, std::size_t clean_octets, std::size_t error_at) {
        std::vector<std::uint8_t> tcf(clean_octets, 0x00);
        if (error_at < tcf.size()) tcf[error_at] = 0x08;
        ZeroRun z;
        z.add(tcf.data(), tcf.size());
        return training_check_passes(z, bit_rate);
    };
    const std::size_t none = ~std::size_t{0};
    EXPECT_TRUE(check(14400, 2700, none));   // the whole 1.5 s
    EXPECT_TRUE(check(14400, 2700, 2000));   // an error after 1.1 s
    EXPECT_FALSE(check(14400, 2700, 1350));  // one in the middle: 0.75 s either side
    EXPECT_FALSE(check(14400, 1700, none));  // cut short to 0.94 s
    EXPECT_TRUE(check(2400, 450, 100));      // 1.2 s clean after it
    EXPECT_FALSE(check(9600, 1800, 600));
}

}  // namespace
}  // namespace kivo
