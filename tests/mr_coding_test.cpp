// The line's coding: packed MH and MR lines with fill counted in bits, K
// lines to a group, the return to control, re-coding of page files, and the
// MR decoder with its line repair. Page data is checked against libtiff's
// decoder (through fax2tiff) as well as our own.
#include "coding/mr_decoder.h"
#include "coding/mr_encoder.h"
#include "coding/wire_coder.h"
#include "support/fax_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace kivo {
namespace {

using Row = std::array<std::uint8_t, scan_line_bytes>;
using Spans = std::vector<std::pair<int, int>>;  // black dots [first, end)

Row row_of(const Spans& spans) {
    Row r{};
    for (const auto& [from, to] : spans)
        for (int x = from; x < to; ++x) r[x >> 3] = static_cast<std::uint8_t>(r[x >> 3] | (0x80 >> (x & 7)));
    return r;
}

// Lines that exercise every mode: each against the line before it.
std::vector<Row> crafted_page() {
    const std::vector<Spans> lines = {
        {{100, 200}, {300, 310}},
        {{100, 200}, {300, 310}},              // equal to its reference: V0 only
        {{101, 199}, {302, 307}},              // VR1, VL1, VR2, VL3
        {{98, 202}, {305, 310}},               // VL3, VR3, VR3, VR3
        {},                                    // all white: pass modes
        {{0, 1}, {1000, 1200}, {1727, 1728}},  // runs at dot 0 and to dot 1728: horizontal
        {{0, 1728}},                           // all black
        {{0, 1728}},
        {{1, 1727}},
        {{5, 9}, {12, 13}, {20, 1700}},
        {},
    };
    std::vector<Row> rows;
    for (const Spans& s : lines) rows.push_back(row_of(s));
    // Some text-like lines: short runs shifting slowly from line to line.
    for (int y = 0; y < 24; ++y) {
        Spans s;
        for (int x = 40 + (y % 5); x + 6 < scan_line_dots; x += 37 + (x * y) % 11)
            s.push_back({x, x + 2 + (x + y) % 5});
        rows.push_back(row_of(s));
    }
    return rows;
}

std::vector<std::uint8_t> wire_page(const std::vector<Row>& rows, const WireCoding& coding) {
    WireCoder c;
    wire_begin_page(c, coding);
    for (const Row& r : rows) wire_line(c, r.data());
    wire_end_page(c);
    return c.out.out;
}

std::vector<Row> rows_of(const Bitmap& image) {
    std::vector<Row> rows;
    for (int y = 0; y < image.height; ++y) {
        Row r{};
        for (int x = 0; x < image.width && x < scan_line_dots; ++x)
            if (image.black(x, y)) r[x >> 3] = static_cast<std::uint8_t>(r[x >> 3] | (0x80 >> (x & 7)));
        rows.push_back(r);
    }
    return rows;
}

struct CollectRows final : LineSink {
    std::vector<Row> rows;
    void accept_line(const MhDecoder& d) override { rows.push_back(d.scan_line); }
};

// The bits of page data as a string of '0' and '1' in line order.
std::string bit_string(const std::vector<std::uint8_t>& data) {
    std::string s;
    for (std::uint8_t b : data)
        for (int i = 0; i < 8; ++i) s.push_back(((b >> i) & 1) != 0 ? '1' : '0');
    return s;
}

// Where each EOL ends (the index just past its one bit).
std::vector<std::size_t> eol_ends(const std::string& bits) {
    std::vector<std::size_t> ends;
    for (std::size_t at = bits.find("000000000001"); at != std::string::npos; at = bits.find("000000000001", at + 1)) {
        std::size_t one = bits.find('1', at);
        if (ends.empty() || ends.back() != one + 1) ends.push_back(one + 1);
        at = one;
    }
    return ends;
}

TEST(WireCoding, MinimumLineBitsAreRateTimesScanTime) {
    const struct {
        int rate, ms, bits;
    } cases[] = {
        {14400, 20, 288}, {14400, 5, 72}, {9600, 10, 96}, {7200, 40, 288}, {4800, 20, 96}, {2400, 5, 12}, {14400, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(min_line_bits_for(c.rate, c.ms), c.bits) << c.rate << " bit/s " << c.ms << " ms";
    EXPECT_EQ(mr_k_factor(false), 2);
    EXPECT_EQ(mr_k_factor(true), 4);
}

TEST(MrEncoder, CodesEachModeAgainstTheReference) {
    const Spans ref = {{100, 200}};
    const struct {
        const char* mode;
        Spans line;
        const char* bits;  // T.4's own order, first bit on the left
    } cases[] = {
        {"V0 (equal line)", {{100, 200}}, "111"}, {"VR1", {{101, 200}}, "01111"}, {"VR2", {{102, 200}}, "00001111"},
        {"VR3", {{103, 200}}, "000001111"},       {"VL1", {{99, 200}}, "01011"},  {"VL2", {{98, 200}}, "00001011"},
        {"VL3", {{97, 200}}, "000001011"},        {"pass", {}, "00011"},          {"horizontal", {{150, 160}}, "001"},
    };
    const ChangingElements reference = changing_elements(row_of(ref).data(), scan_line_dots);
    for (const auto& c : cases) {
        BitWriter w;
        mh_begin(w, nullptr);
        const Row line = row_of(c.line);
        const int n = mr_encode_line(w, changing_elements(line.data(), scan_line_dots), reference, scan_line_dots);
        if (w.pending > 0) mh_put_bits(w, 0, 8 - w.pending);
        const std::string expected = c.bits;
        EXPECT_EQ(bit_string(w.out).substr(0, std::string(c.mode) == "horizontal" ? 3 : static_cast<std::size_t>(n)),
                  expected)
            << c.mode;
    }
}

TEST(WireCoding, PagesDecodeToTheSameRowsInLibtiffAndOurDecoder) {
    const std::vector<Row> rows = crafted_page();
    const struct {
        bool two_d;
        int k, min_bits;
        const char* flags;
        int rtc_rows;
    } cases[] = {
        {true, 2, 0, "-2 -P", 5},  {true, 4, 288, "-2 -P", 5},  {true, 1000, 96, "-2 -P", 5},
        {false, 1, 0, "-1 -P", 5}, {false, 1, 288, "-1 -P", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + " K " + std::to_string(c.k) + " min " + std::to_string(c.min_bits));
        const auto data = wire_page(rows, {c.two_d ? Coding::mr : Coding::mh, c.k, c.min_bits});
        const DecodeResult theirs = decode_with_fax2tiff_as(data, c.flags, c.rtc_rows);
        ASSERT_TRUE(theirs.ok) << theirs.messages;
        EXPECT_EQ(theirs.messages, "");
        EXPECT_EQ(theirs.image.height, static_cast<int>(rows.size()));
        EXPECT_TRUE(rows_of(theirs.image) == rows);

        MhDecoder d;
        CollectRows ours;
        const T4PageStats stats = t4_decode_page(d, data, c.two_d, ours);
        EXPECT_EQ(stats.bad_lines, 0);
        EXPECT_TRUE(ours.rows == rows);
        EXPECT_EQ(t4_data_is_two_dimensional(data, false), c.two_d);
    }
}

TEST(WireCoding, TagBitsFollowKAndEveryLineFillsItsMinimumTime) {
    const std::vector<Row> rows(6, row_of({{10, 20}}));
    const struct {
        int k, min_bits;
        const char* tags;
    } cases[] = {
        {2, 96, "101010111111"},   // standard resolution, then six EOL+1 of the return to control
        {4, 288, "100010111111"},  // fine resolution
    };
    for (const auto& c : cases) {
        const std::string bits = bit_string(wire_page(rows, {Coding::mr, c.k, c.min_bits}));
        const std::vector<std::size_t> ends = eol_ends(bits);
        ASSERT_EQ(ends.size(), 12u) << "K " << c.k;
        std::string tags;
        for (std::size_t e : ends) tags.push_back(bits[e]);
        EXPECT_EQ(tags, c.tags);
        // From a line's first data bit to its next EOL's tag bit: exactly
        // the minimum, since these short lines all need fill.
        for (std::size_t i = 0; i + 1 < 7; ++i)
            EXPECT_EQ(ends[i + 1] + 1 - (ends[i] + 1), static_cast<std::size_t>(c.min_bits)) << i;
        // The return to control: six EOL+1 back to back, then zeros to the byte.
        for (std::size_t i = 7; i < 12; ++i) EXPECT_EQ(ends[i] - ends[i - 1], 13u);
        EXPECT_EQ(bits.find('1', ends.back() + 1), std::string::npos);
        EXPECT_LT(bits.size() - ends.back() - 1, 8u);
    }
}

TEST(WireCoding, RecodedPageFileEqualsTheRowsCodedDirectly) {
    const std::vector<Row> rows = crafted_page();
    BitWriter file;  // the page file's form: every line on an aligned EOL
    mh_begin(file, nullptr);
    mh_put_fill(file, 4);
    for (const Row& r : rows) {
        mh_put_eol(file);
        mh_encode_line(file, changing_elements(r.data(), scan_line_dots), scan_line_dots);
    }
    mh_end_page(file);
    for (const WireCoding coding : {WireCoding{Coding::mh, 1, 0}, WireCoding{Coding::mr, 4, 288}}) {
        PageRecoder r;
        recode_begin(r, coding);
        // In two pieces, as the page store hands over its blocks.
        const std::size_t half = file.out.size() / 2;
        recode_bytes(r, file.out.data(), half);
        recode_bytes(r, file.out.data() + half, file.out.size() - half);
        recode_end(r);
        EXPECT_EQ(r.coder.out.out, wire_page(rows, coding));
        if (coding.coding == Coding::mh) {
            EXPECT_LT(r.coder.out.out.size(), file.out.size());
        }
    }
}

TEST(MrDecoder, ADamagedLineIsReplacedByTheLineBefore) {
    const Row a = row_of({{100, 200}});
    const Row c = row_of({{101, 201}});
    BitWriter w;
    mh_begin(w, nullptr);
    mh_put_code(w, mh_eol_code);
    mh_put_bits(w, 1, 1);
    mh_encode_line(w, changing_elements(a.data(), scan_line_dots), scan_line_dots);
    mh_put_code(w, mh_eol_code);
    mh_put_bits(w, 0, 1);
    mh_put_bits(w, 0x40, 7);  // 0000001: an extension code, not fax data
    mh_put_bits(w, 0x3, 2);
    mh_put_code(w, mh_eol_code);
    mh_put_bits(w, 0, 1);
    // Coded against a, which stood in for the damaged line.
    mr_encode_line(w, changing_elements(c.data(), scan_line_dots), changing_elements(a.data(), scan_line_dots),
                   scan_line_dots);
    mh_put_code(w, mh_eol_code);
    mh_put_bits(w, 0, 1);
    mh_put_bits(w, 0x1, 1);  // V0 then the data ends mid-line: not kept
    mh_put_bits(w, 0, 7);
    MhDecoder d;
    CollectRows out;
    const T4PageStats stats = t4_decode_page(d, w.out, true, out);
    EXPECT_EQ(stats.bad_lines, 1);
    EXPECT_EQ(stats.lines, 3);
    EXPECT_EQ(d.good_lines, 3);
    ASSERT_EQ(out.rows.size(), 3u);
    EXPECT_TRUE(out.rows[0] == a);
    EXPECT_TRUE(out.rows[1] == a);
    EXPECT_TRUE(out.rows[2] == c);
}

TEST(MrDecoder, DamageStaysBoundedAndLinesBeforeItAreExact) {
    const std::vector<Row> rows = crafted_page();
    const auto clean = wire_page(rows, {Coding::mr, 4, 0});
    const auto ends = eol_ends(bit_string(clean));
    for (std::size_t at = 3; at < clean.size(); at += 7) {
        for (const std::uint8_t damage : {0x00, 0xFF, 0x5A}) {
            auto data = clean;
            data[at] = damage;
            MhDecoder d;
            CollectRows out;
            const T4PageStats stats = t4_decode_page(d, data, true, out);
            // Lines whose data and following EOL end before the damage.
            std::size_t intact = 0;
            while (intact + 1 < ends.size() && ends[intact + 1] <= at * 8 && intact < rows.size()) ++intact;
            ASSERT_GE(out.rows.size(), intact) << "byte " << at;
            for (std::size_t i = 0; i < intact; ++i)
                EXPECT_TRUE(out.rows[i] == rows[i]) << "byte " << at << " line " << i;
            EXPECT_LE(out.rows.size(), rows.size() + 2) << "byte " << at;
            EXPECT_EQ(stats.lines, static_cast<int>(out.rows.size()));
        }
    }
}

TEST(MrDecoder, HandsRunsToAnMhSinkWhenAsked) {
    const Row line = row_of({{0, 1}, {100, 1000}, {1727, 1728}});
    const auto data = wire_page({line, line}, {Coding::mr, 2, 0});
    MhDecoder d;
    d.keep_runs = true;
    struct Runs final : LineSink {
        std::vector<std::vector<std::uint16_t>> lines;
        void accept_line(const MhDecoder& dec) override {
            lines.emplace_back(dec.run_list.begin(), dec.run_list.begin() + dec.run_count);
        }
    } runs;
    t4_decode_page(d, data, true, runs);
    const std::vector<std::uint16_t> expected = {
        0, run_list_black | 1, 64, 35, run_list_black | 896, run_list_black | 4, 704, 23, run_list_black | 1};
    ASSERT_EQ(runs.lines.size(), 2u);
    EXPECT_EQ(runs.lines[0], expected);
    EXPECT_EQ(runs.lines[1], expected);
}

}  // namespace
}  // namespace kivo
