// A raw page decoded in the coding it came in: what the DCS chose, what -m
// or -k says, or what the data itself tells.
#include "receive/page_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "coding/wire_coder.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

using Row = std::array<std::uint8_t, scan_line_bytes>;

std::vector<Row> some_rows() {
    std::vector<Row> rows;
    for (int y = 0; y < 30; ++y) {
        Row r{};
        // Sets single black dots whose start (20 plus y mod 9) and spacing (29 plus x*y mod 17)
        // change from row to row, so a shifted or lost row alters the comparison; a dot's bit
        // counts down from the top of its byte, so x = 21 sets 0x04 in r[2].
        for (int x = 20 + y % 9; x + 4 < scan_line_dots; x += 29 + (x * y) % 17)
            r[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        rows.push_back(r);
    }
    return rows;
}

// A raw page file as kivorec stores one: the modem's connect line, the data,
// DLE ETX.
std::string raw_page(const std::vector<Row>& rows, const WireCoding& coding) {
    // Codes the rows with begin, one wire_line per row, then end; only the coded bytes sit between
    // the connect line and DLE ETX, with no DLE doubling.
    WireCoder c;
    wire_begin_page(c, coding);
    for (const Row& r : rows) wire_line(c, r.data());
    wire_end_page(c);
    return "\r\nCONNECT\r\n" + std::string(c.out.out.begin(), c.out.out.end()) + "\x10\x03";
}

// Keeps a copy of each scan line the decoder hands over, in order.
struct Rows final : LineSink {
    std::vector<Row> rows;
    void accept_line(const MhDecoder& d) override { rows.push_back(d.scan_line); }
};

TEST(PageDecode, CodingComesFromTheDcsThenTheOptionThenTheData) {
    ReceiveRun run;
    // Indexed by page number: page 1 has MR from the DCS, page 2 detect, page 3 MH. So option mh
    // on page 1 still gives MR, option mh on page 2 falls through to the option, and page 7 lies
    // past the end, where the option decides.
    run.page_coding = {coding_detect, coding_mr, coding_detect, coding_mh};
    const struct {
        int option, page, coding;
    } cases[] = {
        {coding_detect, 1, coding_mr}, {coding_mh, 1, coding_mr}, {coding_mr, 3, coding_mh},
        {coding_mh, 2, coding_mh},     {coding_mr, 7, coding_mr}, {coding_detect, 2, coding_detect},
    };
    for (const auto& c : cases) {
        run.coding = c.option;
        EXPECT_EQ(page_coding_of(run, c.page), c.coding) << c.option << " page " << c.page;
    }
}

TEST(PageDecode, DecodesMhAndMrPagesAsToldOrAsDetected) {
    test::TempDir dir;
    const std::vector<Row> rows = some_rows();
    const struct {
        const char* name;
        bool two_d;
        int coding;
        bool exact;  // all rows come out as coded
    } cases[] = {
        {"MR detected", true, coding_detect, true},  {"MH detected", false, coding_detect, true},
        {"MR as told", true, coding_mr, true},       {"MH as told", false, coding_mh, true},
        {"MR taken for MH", true, coding_mh, false}, {"MH taken for MR", false, coding_mr, false},
    };
    for (const auto& c : cases) {
        // Every case rewrites the same file, so no page from an earlier case is left to be read.
        const std::string name = dir.path() + "page.fxr";
        {
            const std::string page = raw_page(rows, {c.two_d ? Coding::mr : Coding::mh, 4, 96});
            std::FILE* f = std::fopen(name.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(page.data(), 1, page.size(), f);
            std::fclose(f);
        }
        std::FILE* raw = std::fopen(name.c_str(), "rb");
        ASSERT_NE(raw, nullptr);
        MhDecoder d;
        Rows out;
        const T4PageStats stats = decode_raw_page(d, raw, c.coding, out);
        std::fclose(raw);
        // Decoding in the wrong coding must change the rows, not merely count errors.
        EXPECT_EQ(out.rows == rows, c.exact) << c.name;
        // Holds even for a wrong coding: the decoder's good-line count matches what reached the
        // sink.
        EXPECT_EQ(d.good_lines, static_cast<int>(out.rows.size())) << c.name;
        if (c.exact) {
            EXPECT_EQ(stats.bad_lines, 0) << c.name;
        }
    }
}

TEST(PageDecode, AT6PageFileIsKnownByItsMarkerWhateverTheCodingSays) {
    test::TempDir dir;
    const std::vector<Row> rows = some_rows();
    WireCoder c;
    wire_begin_page(c, WireCoding{Coding::t6, 1, 0});
    for (const Row& r : rows) wire_line(c, r.data());
    wire_end_page(c);
    const std::string name = dir.path() + "page.fxr";
    // Only T.6 has a marker; the MH and MR markers are empty, so those raw pages start straight
    // with the modem's data.
    const std::string_view marker = raw_page_marker(coding_t6);
    EXPECT_EQ(marker, t6_raw_marker);
    EXPECT_TRUE(raw_page_marker(coding_mh).empty() && raw_page_marker(coding_mr).empty());
    {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(marker.data(), 1, marker.size(), f);
        std::fwrite(c.out.out.data(), 1, c.out.out.size(), f);
        std::fclose(f);
    }
    // The marker overrides the requested coding: each of the four, detect included, must give back
    // the exact rows with no bad lines.
    for (const int coding : {coding_detect, coding_mh, coding_mr, coding_t6}) {
        std::FILE* raw = std::fopen(name.c_str(), "rb");
        ASSERT_NE(raw, nullptr);
        MhDecoder d;
        Rows out;
        const T4PageStats stats = decode_raw_page(d, raw, coding, out);
        std::fclose(raw);
        EXPECT_TRUE(out.rows == rows) << "coding " << coding;
        EXPECT_EQ(stats.bad_lines, 0) << "coding " << coding;
    }
}

}  // namespace
}  // namespace kivo
