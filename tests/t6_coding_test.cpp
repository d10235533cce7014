// T.6 (MMR) coding both ways against libtiff's Group 4 codec: our encoder's
// data read by libtiff, libtiff's data read by our decoder, on pages that use
// every mode; the EOFB; and damaged data, which ends the page at its damaged
// line.
#include "coding/t6_decoder.h"
#include "coding/t6_encoder.h"
#include "coding/wire_coder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <random>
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

// Lines that need every mode, each against the line before it.
std::vector<Row> every_mode_page() {
    std::vector<Spans> lines = {
        {},           // all white against the white line above the page: V0 at 1728
        {{0, 1728}},  // all black after all white: horizontal 0 + 1728 (make-up 1728)
        {{0, 1728}},  // the same again: V0
        {},           // all white after all black: horizontal 1728 + 0
        {{100, 200}, {300, 310}},
        {{100, 200}},            // the span at 300 is gone: pass mode
        {{0, 1}, {1727, 1728}},  // single dots at both edges
        {{1, 1727}},             // a run from dot 1 right up to the last dot
        {{1600, 1728}},          // a black run that ends the line
        {{64, 1728}},            // runs of exact make-up lengths
        {{1000, 1001}},
    };
    // The vertical modes: both edges of a span moved by every offset -3..3
    // against the line before.
    for (int left = -3; left <= 3; ++left)
        for (int right = -3; right <= 3; ++right) {
            lines.push_back({{500, 600}});
            lines.push_back({{500 + left, 600 + right}});
        }
    std::vector<Row> rows;
    for (const Spans& s : lines) rows.push_back(row_of(s));
    // Text-like lines: short runs shifting slowly from line to line.
    for (int y = 0; y < 40; ++y) {
        Spans s;
        for (int x = 40 + (y % 5); x + 6 < scan_line_dots; x += 37 + (x * y) % 11)
            s.push_back({x, x + 2 + (x + y) % 5});
        rows.push_back(row_of(s));
    }
    rows.push_back(Row{});
    return rows;
}

std::vector<std::uint8_t> t6_page(const std::vector<Row>& rows) {
    WireCoder c;
    wire_begin_page(c, WireCoding{Coding::t6, 1, 0});
    for (const Row& r : rows) wire_line(c, r.data());
    wire_end_page(c);
    return c.out.out;
}

// Page data as a string of '0' and '1' in line order, and back (zero bits
// up to a byte boundary).
std::string bit_string(const std::vector<std::uint8_t>& data) {
    std::string s;
    for (std::uint8_t b : data)
        for (int i = 0; i < 8; ++i) s.push_back(((b >> i) & 1) != 0 ? '1' : '0');
    return s;
}

std::vector<std::uint8_t> packed(const std::string& bits) {
    std::vector<std::uint8_t> out((bits.size() + 7) / 8);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (1u << (i % 8)));
    return out;
}

struct CollectRows final : LineSink {
    std::vector<Row> rows;
    void accept_line(const MhDecoder& d) override { rows.push_back(d.scan_line); }
};

T4PageStats decode(const std::vector<std::uint8_t>& data, std::vector<Row>& rows, bool reverse = false) {
    MhDecoder d;
    d.reverse_bits = reverse;
    CollectRows out;
    const T4PageStats stats = t6_decode_page(d, data, out);
    EXPECT_EQ(d.good_lines, stats.lines);
    EXPECT_EQ(static_cast<int>(out.rows.size()), stats.lines);
    rows = std::move(out.rows);
    return stats;
}

// One strip of Group 4 data in a TIFF file of 1728-dot rows.
TIFF* open_g4(const std::string& path, const char* mode, int rows, bool lsb_first) {
    TIFF* tif = TIFFOpen(path.c_str(), mode);
    if (tif == nullptr || mode[0] == 'r') return tif;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, scan_line_dots);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_FILLORDER, lsb_first ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB);
    return tif;
}

// Our data in a TIFF strip as it is, decoded by libtiff.
std::vector<Row> libtiff_decodes(const std::vector<std::uint8_t>& data, int rows) {
    test::TempDir dir;
    const std::string path = dir.path() + "ours.tif";
    TIFF* tif = open_g4(path, "w", rows, true);
    EXPECT_NE(tif, nullptr);
    std::vector<std::uint8_t> copy = data;
    EXPECT_EQ(TIFFWriteRawStrip(tif, 0, copy.data(), static_cast<tmsize_t>(copy.size())),
              static_cast<tmsize_t>(copy.size()));
    TIFFClose(tif);
    tif = open_g4(path, "r", rows, true);
    std::vector<Row> out(static_cast<std::size_t>(rows));
    const tmsize_t size = static_cast<tmsize_t>(out.size() * scan_line_bytes);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, out.data(), size), size);
    TIFFClose(tif);
    return out;
}

// libtiff's coding of the rows: the raw strip.
std::vector<std::uint8_t> libtiff_codes(const std::vector<Row>& rows, bool lsb_first) {
    test::TempDir dir;
    const std::string path = dir.path() + "libtiff.tif";
    TIFF* tif = open_g4(path, "w", static_cast<int>(rows.size()), lsb_first);
    EXPECT_NE(tif, nullptr);
    for (std::size_t y = 0; y < rows.size(); ++y) {
        Row r = rows[y];
        EXPECT_EQ(TIFFWriteScanline(tif, r.data(), static_cast<std::uint32_t>(y), 0), 1);
    }
    TIFFClose(tif);
    tif = TIFFOpen(path.c_str(), "r");
    std::vector<std::uint8_t> data(static_cast<std::size_t>(TIFFRawStripSize(tif, 0)));
    EXPECT_EQ(TIFFReadRawStrip(tif, 0, data.data(), static_cast<tmsize_t>(data.size())),
              static_cast<tmsize_t>(data.size()));
    TIFFClose(tif);
    return data;
}

TEST(T6Coding, OurPagesDecodeInLibtiffAndLibtiffsInOurDecoder) {
    const std::vector<Row> rows = every_mode_page();
    const std::vector<std::uint8_t> ours = t6_page(rows);
    EXPECT_TRUE(libtiff_decodes(ours, static_cast<int>(rows.size())) == rows);

    for (const bool lsb_first : {true, false}) {
        std::vector<Row> got;
        const T4PageStats stats = decode(libtiff_codes(rows, lsb_first), got, !lsb_first);
        EXPECT_EQ(stats.bad_lines, 0) << lsb_first;
        EXPECT_FALSE(stats.rest_lost);
        EXPECT_TRUE(got == rows) << "bit order " << (lsb_first ? "LSB" : "MSB") << " first";
    }
    // The same coding as libtiff's, bit for bit: both code each mode the
    // one way T.6 allows.
    EXPECT_EQ(ours, libtiff_codes(rows, true));
}

TEST(T6Coding, PageEndsWithEofbOnAByteBoundaryAndHasNoEol) {
    const std::vector<Row> rows = {row_of({{10, 20}}), Row{}};
    const std::vector<std::uint8_t> data = t6_page(rows);
    const std::string bits = bit_string(data);
    const std::size_t eofb = bits.find("000000000001000000000001");
    ASSERT_NE(eofb, std::string::npos);
    EXPECT_EQ(bits.find("000000000001"), eofb) << "no EOL before the EOFB";
    EXPECT_LT(bits.size() - (eofb + 24), 8u);
    EXPECT_EQ(bits.find('1', eofb + 24), std::string::npos);
    // An empty page is the EOFB alone.
    EXPECT_EQ(t6_page({}), (std::vector<std::uint8_t>{0x00, 0x08, 0x80}));
}

TEST(T6Coding, DamagedDataEndsThePageAtTheDamagedLine) {
    const std::vector<Row> rows = every_mode_page();
    const std::vector<std::uint8_t> good = t6_page(rows);
    // The bit where line `n` starts, found by coding the lines before it.
    auto line_start = [&rows](std::size_t n) {
        BitWriter w;
        mh_begin(w, nullptr);
        T6Encoder e;
        t6_begin_page(e);
        std::size_t bits = 0;
        for (std::size_t y = 0; y < n; ++y) bits += static_cast<std::size_t>(t6_encode_line(w, e, rows[y].data()));
        return bits;
    };
    const std::string bits = bit_string(good);
    // Line 30 moves both edges of a span: VL2 (000010), VL1 (010), V0 (1).
    const std::size_t line = 30;
    const std::size_t at = line_start(line);
    ASSERT_EQ(bits.substr(at, 10), "0000100101");
    const struct {
        const char* name;
        std::string bits;
    } cases[] = {
        {"an EOL inside a line", bits.substr(0, at + 6) + "000000000001" + bits.substr(at + 6)},
        {"the extension code (seven zeros and a one)", bits.substr(0, at) + "0000001" + bits.substr(at)},
        {"a white run past the line's end (1728 + 1)", bits.substr(0, at) +
                                                           "001"
                                                           "010011011"
                                                           "000111" +
                                                           bits.substr(at)},
        {"the data cut inside a line", bits.substr(0, at + 7)},
    };
    for (const auto& c : cases) {
        std::vector<Row> got;
        const T4PageStats stats = decode(packed(c.bits), got);
        EXPECT_EQ(stats.bad_lines, 1) << c.name;
        EXPECT_TRUE(stats.rest_lost) << c.name;
        ASSERT_EQ(got.size(), line + 1) << c.name;
        // The lines before come through; the damaged one is the line before it.
        EXPECT_TRUE(std::vector<Row>(got.begin(), got.begin() + line) ==
                    std::vector<Row>(rows.begin(), rows.begin() + line))
            << c.name;
        EXPECT_TRUE(got[line] == got[line - 1]) << c.name;
    }
    // Damage at the first line leaves a white line, and nothing else.
    std::vector<Row> got;
    EXPECT_EQ(decode(packed("0000001" + bits), got).lines, 1);
    EXPECT_TRUE(got.at(0) == Row{});
}

TEST(T6Coding, PageEndsCleanlyAtEofbOrPaddingAndRandomBytesStayBounded) {
    const std::vector<Row> rows = every_mode_page();
    std::vector<std::uint8_t> data = t6_page(rows);
    std::vector<Row> got;
    // Bytes after the EOFB are not read.
    data.insert(data.end(), {0xFF, 0x12, 0x00});
    EXPECT_EQ(decode(data, got).lines, static_cast<int>(rows.size()));
    // Without the EOFB: the last line, then zero bits of padding.
    BitWriter w;
    mh_begin(w, nullptr);
    T6Encoder e;
    t6_begin_page(e);
    for (const Row& r : rows) t6_encode_line(w, e, r.data());
    mh_put_bits(w, 0, 16);
    const T4PageStats stats = decode(w.out, got);
    EXPECT_EQ(stats.bad_lines, 0);
    EXPECT_TRUE(got == rows);
    EXPECT_EQ(decode({}, got).lines, 0);

    // Random bytes: at most one damaged line, never more lines than bits.
    std::mt19937 random(25);
    for (int n = 0; n < 200; ++n) {
        std::vector<std::uint8_t> junk(1 + random() % 3000);
        for (std::uint8_t& b : junk) b = static_cast<std::uint8_t>(random());
        const T4PageStats s = decode(junk, got, n % 2 == 1);
        EXPECT_LE(s.bad_lines, 1);
        EXPECT_EQ(s.rest_lost, s.bad_lines == 1);
        EXPECT_LE(static_cast<std::size_t>(s.lines), junk.size() * 8);
    }
}

}  // namespace
}  // namespace kivo
