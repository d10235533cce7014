// The PCX image of a decoded page: head, run-length coding of the lines,
// white padding lines and the last-line field.
#include "receive/page_output.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kivo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Line = std::array<std::uint8_t, scan_line_bytes>;

// Codes one line into a buffer of pcx_line_max bytes and keeps only the length that pcx_code_line
// returns.
Bytes coded(const Line& line) {
    std::uint8_t out[pcx_line_max];
    return Bytes(out, out + pcx_code_line(line.data(), out));
}

Line white_line() { return Line{}; }

using test::read_file;

// Expands run-length coded lines; fails the test if a run crosses a line.
std::vector<Line> expand(const Bytes& image, std::size_t lines) {
    // A byte of C0h or above is a count, its value less C0h, for the byte after it; any other byte
    // stands alone. Each byte is inverted on the way out, so a white line of zeros reads back from
    // runs of FFh.
    std::vector<Line> out;
    std::size_t at = 0;
    for (std::size_t y = 0; y < lines; ++y) {
        Line line{};
        std::size_t x = 0;
        while (x < line.size()) {
            EXPECT_LT(at, image.size());
            if (at >= image.size()) return out;
            std::size_t count = 1;
            std::uint8_t byte = image[at++];
            if (byte >= 0xC0) {
                count = byte - 0xC0u;
                byte = image[at++];
            }
            // A run may not reach past the end of the line, so the coder must start each line with
            // a fresh run.
            EXPECT_LE(x + count, line.size()) << "run crosses the end of line " << y;
            for (std::size_t i = 0; i < count && x < line.size(); ++i) line[x++] = static_cast<std::uint8_t>(~byte);
        }
        out.push_back(line);
    }
    // The lines asked for must use up the whole image.
    EXPECT_EQ(at, image.size());
    return out;
}

TEST(PcxLine, CodesRunsOfTheInvertedLine) {
    Line black;
    black.fill(0xFF);
    Line dot0 = white_line();
    dot0[0] = 0x80;
    Line lone_c5 = white_line();
    lone_c5[100] = 0x3A;  // inverted: C5h, which must not be read as a count
    Line lone_3a = white_line();
    lone_3a[100] = 0xC5;  // inverted: 3Ah, written as itself
    Line exactly_64 = black;
    for (int i = 0; i < 64; ++i) exactly_64[static_cast<std::size_t>(i)] = 0;

    // The white line codes as FF FF three times, 3 × 63 bytes, then DB FF for the last 27, 216
    // bytes in all. A lone inverted byte of C0h or above needs a count of one, C1 C5, while 3Ah
    // goes out bare. 64 equal bytes need FF FF and then C1 FF, because a run holds at most 63.
    const std::pair<Line, Bytes> cases[] = {
        {white_line(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDB, 0xFF}},
        {black, {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xDB, 0x00}},
        {dot0, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDA, 0xFF}},
        {lone_c5, {0xFF, 0xFF, 0xE5, 0xFF, 0xC1, 0xC5, 0xFF, 0xFF, 0xF4, 0xFF}},
        {lone_3a, {0xFF, 0xFF, 0xE5, 0xFF, 0x3A, 0xFF, 0xFF, 0xF4, 0xFF}},
        {exactly_64, {0xFF, 0xFF, 0xC1, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xDA, 0x00}},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(coded(line), expected);
        EXPECT_EQ(expand(coded(line), 1).front(), line);
    }
}

TEST(PcxLine, AnyLineExpandsBackToItselfWithinItsLength) {
    std::uint32_t seed = 12345;
    for (int n = 0; n < 300; ++n) {
        Line line;
        for (std::uint8_t& b : line) {
            // A linear congruential step. About 200 bytes in 256 repeat line[0], which gives long
            // runs, and the rest take a byte from the seed, sometimes one at or above C0h after
            // inversion.
            seed = seed * 1103515245u + 12345u;
            // Mostly long runs, sometimes bytes at or above C0h after inversion.
            b = (seed >> 24) < 200 ? line[0] : static_cast<std::uint8_t>(seed >> 16);
        }
        const Bytes c = coded(line);
        // The coded line never exceeds pcx_line_max.
        EXPECT_LE(c.size(), static_cast<std::size_t>(pcx_line_max));
        EXPECT_EQ(expand(c, 1).front(), line);
    }
}

TEST(PcxHead, DescribesA1728DotImageAtTheResolutionOfThePage) {
    // The head is 128 bytes, zero wherever nothing is set. Byte 14 is 98 for font size 16 and 196
    // for any other size.
    const auto h = pcx_head(16, 999);
    const Bytes start = {0x0A, 0x05, 0x01, 0x01, 0, 0, 0, 0, 0xBF, 0x06, 0xE7,
                         0x03, 204,  0,    98,   0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 22), start);
    for (int i = 22; i < 64; ++i) EXPECT_EQ(h[static_cast<std::size_t>(i)], 0) << i;
    EXPECT_EQ(Bytes(h.begin() + 64, h.begin() + 70), (Bytes{0, 1, 216, 0, 2, 0}));
    for (int i = 70; i < 128; ++i) EXPECT_EQ(h[static_cast<std::size_t>(i)], 0) << i;
    EXPECT_EQ(pcx_head(24, 999)[14], 196);
    EXPECT_EQ(pcx_head(20, 999)[14], 196);  // anything but 16 is fine resolution
}

// Writes `lines` lines with a black dot in line y at dot y, and finishes.
Bytes write_page(const std::string& path, int lines, int font_size) {
    // Line y has its one black dot at byte y / 8, bit 0x80 >> (y % 8). Each line therefore
    // differs, so a lost or swapped line shows up.
    PageOutput out;
    page_out_begin(out, path, output_pcx, font_size);
    MhDecoder d;
    for (int y = 0; y < lines; ++y) {
        d.scan_line.fill(0);
        d.scan_line[static_cast<std::size_t>(y / 8)] = static_cast<std::uint8_t>(0x80 >> (y % 8));
        d.good_lines = y;
        page_out_line(out, d);
    }
    EXPECT_TRUE(page_out_finish(out, lines));
    return read_file(path);
}

TEST(PcxPage, PadsToEightLinesAndRecordsTheLastLine) {
    test::TempDir dir;
    struct Case {
        int lines;
        int padding;
    };
    // Lines are padded with white up to a multiple of eight: 9 lines get 7 more, 2 get 6 and 16
    // get none. Bytes 10 and 11 hold the index of the last real line, low byte first, so 9 lines
    // give 8.
    for (const Case c : {Case{9, 7}, Case{16, 0}, Case{2, 6}}) {
        const Bytes file = write_page(dir.path() + "p.pcx", c.lines, 16);
        ASSERT_GT(file.size(), 128u);
        EXPECT_EQ(file[10] | file[11] << 8, c.lines - 1) << c.lines;
        EXPECT_EQ(file[14], 98);
        const std::vector<Line> image =
            expand(Bytes(file.begin() + 128, file.end()), static_cast<std::size_t>(c.lines + c.padding));
        ASSERT_EQ(image.size(), static_cast<std::size_t>(c.lines + c.padding));
        for (int y = 0; y < c.lines + c.padding; ++y) {
            Line expected{};
            if (y < c.lines) expected[static_cast<std::size_t>(y / 8)] = static_cast<std::uint8_t>(0x80 >> (y % 8));
            EXPECT_EQ(image[static_cast<std::size_t>(y)], expected) << c.lines << " lines, line " << y;
        }
    }
    // A font size of 24 also writes 196 into byte 14 of the file's head.
    EXPECT_EQ(write_page(dir.path() + "fine.pcx", 8, 24)[14], 196);
}

}  // namespace
}  // namespace kivo
