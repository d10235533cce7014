// Text rendering: line breaking and page breaking, glyph and title
// placement, and every written page file read back by independent decoders.
#include "document/fonts.h"
#include "document/input_files.h"
#include "document/page_coder.h"
#include "document/render.h"
#include "support/fax_decode.h"
#include "support/page_check.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace kivo {
namespace {

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Renders `text` as LETTER.TXT; returns the document after preparation.
Document render(const test::TempDir& tmp, const std::string& text, int font = 24,
                void (*adjust)(FaxConfig&) = nullptr) {
    write_file(tmp.path() + "LETTER.TXT", text);
    Document doc = test::make_document(tmp.path(), font, "LETTER.TXT");
    if (adjust != nullptr) {
        adjust(doc.config);
        doc.layout = compute_page_layout(doc.config);
    }
    testing::internal::CaptureStdout();
    prepare_pages(doc);
    testing::internal::GetCapturedStdout();
    return doc;
}

int head_lines(const Document& doc) {
    const PageLayout& l = doc.layout;
    return top_margin_lines(l, doc.config) + title_band_rows(l) + band_gap_lines(l) + rule_lines(l);
}

// Text lines on each drawn page, from its height.
std::vector<int> lines_per_drawn_page(const Document& doc) {
    std::vector<int> lines;
    for (const auto& page : test::drawn_pages(doc)) {
        const int height = static_cast<int>(page.size() / scan_line_dots);
        lines.push_back((height - head_lines(doc) - 4) / doc.layout.line_pitch);
    }
    return lines;
}

void three_lines_a_page(FaxConfig& cfg) { cfg.doc_height = 3 * 36 / 2; }

TEST(RenderText, LinesAndPagesBreakAsTheTextSays) {
    const std::string long_line(107, 'x');
    const struct {
        const char* name;
        std::string text;
        std::vector<int> lines;
    } cases[] = {
        {"empty file", "", {}},
        {"last line with line feed", "a\nb\n", {2}},
        {"last line without line feed", "a\nb", {2}},
        {"carriage returns are ignored", "a\r\n\r\r\n", {2}},
        {"full page then one more line", "a\nb\nc\nd\n", {3, 1}},
        {"form feed first", "\fa\n", {1, 1}},
        {"form feed right after a full page", "a\nb\nc\n\fd", {3, 1, 1}},
        {"two form feeds in mid page", "a\n\f\fb\n", {2, 1, 1}},
        {"107 characters fit a line", long_line + "\n", {1}},
        {"the 108th goes to the next line", long_line + "yz\n", {2}},
        {"a tab past the edge ends the line", std::string(104, 'x') + "\tb\n", {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        const Document doc = render(tmp, c.text, 24, three_lines_a_page);
        EXPECT_EQ(lines_per_drawn_page(doc), c.lines);
        EXPECT_EQ(doc.render.page_total, static_cast<int>(c.lines.size()));  // the counting pass agrees
        for (std::size_t p = 0; p < test::drawn_pages(doc).size(); ++p)
            test::expect_decodes_as_drawn(tmp.path() + page_file_name(doc.input, static_cast<int>(p) + 1),
                                          test::drawn_pages(doc)[p]);
    }
}

// The dots of one glyph cell in a decoded page, compared with the font.
void expect_glyph_at(const Bitmap& page, const Document& doc, std::uint8_t code, int pen_x, int first_line) {
    const PageLayout& l = doc.layout;
    const int scale = l.font == 24 ? 1 : 2;
    const int left = margin_pixels(l) * scale + pen_x * scale;
    int wrong = 0;
    for (int r = 0; r < l.font; ++r)
        for (int c = 0; c < glyph_width(l); ++c) {
            const bool ink =
                l.font == 24 ? (glyphs24[code][3 * c + r / 8] >> (7 - r % 8)) & 1 : (glyphs16[code][r] >> (7 - c)) & 1;
            for (int k = 0; k < scale; ++k) wrong += page.black(left + c * scale + k, first_line + r) != ink;
        }
    EXPECT_EQ(wrong, 0) << "glyph " << int(code) << " at pen_x " << pen_x << ", line " << first_line;
}

Bitmap decode_page(const test::TempDir& tmp, const Document& doc, int n) {
    const DecodeResult r = decode_with_g3topbm(read_whole_file(tmp.path() + page_file_name(doc.input, n)));
    EXPECT_TRUE(r.ok) << r.messages;
    return r.image;
}

TEST(RenderText, GlyphsReadBackWhereTheyWereDrawn) {
    for (int font : {24, 16}) {
        SCOPED_TRACE(font);
        test::TempDir tmp;
        // Line 1: a tab from 0; line 2: two tabs; line 3: the last character
        // that fits, then one that wraps to line 4.
        const int fit = font == 24 ? 107 : 82;
        const Document doc = render(tmp, "\tA\n\t\tB\n" + std::string(fit - 1, '.') + "MW\n", font);
        const PageLayout& l = doc.layout;
        const Bitmap page = decode_page(tmp, doc, 1);
        const int first = head_lines(doc) + l.line_space;
        const int tab = 8 * l.char_pitch;
        expect_glyph_at(page, doc, 'A', tab, first);
        expect_glyph_at(page, doc, 'B', 2 * tab, first + l.line_pitch);
        expect_glyph_at(page, doc, 'M', (fit - 1) * l.char_pitch, first + 2 * l.line_pitch);
        expect_glyph_at(page, doc, 'W', 0, first + 3 * l.line_pitch);
        if (font == 24) {
            EXPECT_EQ((fit - 1) * l.char_pitch, 1484);
        }
        test::expect_decodes_as_drawn(tmp.path() + "LETTE001.fax", test::drawn_pages(doc)[0]);
    }
}

TEST(RenderText, TitleBandHoldsIconSenderDateAndPageNumber) {
    test::TempDir tmp;
    const Document doc = render(tmp, "a\fb\fc", 24, [](FaxConfig& cfg) {
        std::snprintf(cfg.phone_number, sizeof cfg.phone_number, "%-20s", "555 0100");
    });
    ASSERT_EQ(doc.render.page_total, 3);
    const Bitmap page = decode_page(tmp, doc, 1);
    const int band = top_margin_lines(doc.layout, doc.config);
    const int text = band + 4;
    // "From:" after the icon, the station id, two pitches, "Time:" and the date.
    expect_glyph_at(page, doc, 'F', 40, text);
    expect_glyph_at(page, doc, '5', 40 + 5 * 14, text);
    expect_glyph_at(page, doc, 'T', 40 + 27 * 14, text);
    char date[21];
    format_date_text(1700000000, date);
    expect_glyph_at(page, doc, static_cast<std::uint8_t>(date[0]), 40 + 32 * 14, text);
    // "Page 1 of 3" ends 4 pixels short of the text area's right edge.
    expect_glyph_at(page, doc, 'P', 1338, text);
    expect_glyph_at(page, doc, '3', 1338 + 10 * 14, text);
    // The icon: row j of the picture on band lines 2j and 2j + 1.
    for (int j = 0; j < 16; ++j)
        for (int c = 0; c < 32; ++c)
            for (int k = 0; k < 2; ++k)
                ASSERT_EQ(page.black(116 + c, band + 2 * j + k), ((title_icon[j] >> (31 - c)) & 1) != 0);
    for (int n = 1; n <= 3; ++n)
        test::expect_decodes_as_drawn(tmp.path() + page_file_name(doc.input, n),
                                      test::drawn_pages(doc)[static_cast<std::size_t>(n) - 1]);
}

TEST(RenderText, TopLineZeroStillCodesAWhiteBandAndTheRule) {
    test::TempDir tmp;
    const Document doc = render(tmp, "a\n", 24, [](FaxConfig& cfg) { cfg.top_line = 0; });
    const Bitmap page = decode_page(tmp, doc, 1);
    const int band = top_margin_lines(doc.layout, doc.config);
    for (int y = 0; y < band + 32 + 4; ++y)
        for (int x = 0; x < scan_line_dots; ++x) ASSERT_FALSE(page.black(x, y)) << x << "," << y;
    for (int y = band + 36; y < band + 38; ++y)
        for (int x = 0; x < scan_line_dots; ++x)
            ASSERT_EQ(page.black(x, y), x >= 116 && x < 116 + 1488) << x << "," << y;
    test::expect_decodes_as_drawn(tmp.path() + "LETTE001.fax", test::drawn_pages(doc)[0]);
}

TEST(RenderText, ControlCodesAndHighCodesAreDrawnWithTheirGlyphs) {
    test::TempDir tmp;
    std::string text;
    for (int c = 0; c < 256; ++c)
        if (c != '\t' && c != '\n' && c != '\f' && c != '\r') text += static_cast<char>(c);
    for (int font : {24, 16}) {
        const Document doc = render(tmp, text, font);
        const Bitmap page = decode_page(tmp, doc, 1);
        const PageLayout& l = doc.layout;
        const int per_line = (l.width - 12) / l.char_pitch + 1;
        const int first = head_lines(doc) + l.line_space;
        for (int i = 0; i < static_cast<int>(text.size()); ++i)
            expect_glyph_at(page, doc, static_cast<std::uint8_t>(text[i]), (i % per_line) * l.char_pitch,
                            first + (i / per_line) * l.line_pitch);
        test::expect_decodes_as_drawn(tmp.path() + "LETTE001.fax", test::drawn_pages(doc)[0]);
    }
}

// Ink of the cell at pen_x on the text line starting at first_line, and
// whether any ink lies between this cell and the next one's.
int cell_ink(const Bitmap& page, const Document& doc, int pen_x, int first_line) {
    const PageLayout& l = doc.layout;
    const int scale = l.font == 24 ? 1 : 2;
    const int left = margin_pixels(l) * scale + pen_x * scale;
    int ink = 0;
    for (int r = 0; r < l.font; ++r)
        for (int c = 0; c < glyph_width(l) * scale; ++c) ink += page.black(left + c, first_line + r);
    return ink;
}

// A UTF-8 line of letters code page 437 has and letters it lacks: the
// first are the page font's glyphs, pel for pel, in the cells they always
// had; each of the others fills its own cell of the same grid, so the
// columns after it stay where they were.
TEST(RenderText, CharactersBeyondTheCodePageTakeTheirOwnCells) {
    for (int font : {24, 16}) {
        SCOPED_TRACE(font);
        test::TempDir tmp;
        // "aŁbЖcΩ€d": a, b, c, d from the page font; Ł, Ж, € from the
        // fallback font (Ω is code page 437's own 0xEA).
        const Document doc = render(tmp,
                                    "a\xc5\x81"
                                    "b\xd0\x96"
                                    "c\xce\xa9\xe2\x82\xac"
                                    "d\n",
                                    font);
        const Bitmap page = decode_page(tmp, doc, 1);
        const PageLayout& l = doc.layout;
        const int first = head_lines(doc) + l.line_space;
        const int p = l.char_pitch;
        expect_glyph_at(page, doc, 'a', 0, first);
        expect_glyph_at(page, doc, 'b', 2 * p, first);
        expect_glyph_at(page, doc, 'c', 4 * p, first);
        expect_glyph_at(page, doc, 0xEA, 5 * p, first);
        expect_glyph_at(page, doc, 'd', 7 * p, first);
        for (int cell : {1, 3, 6}) EXPECT_GT(cell_ink(page, doc, cell * p, first), 10) << "cell " << cell;
        test::expect_decodes_as_drawn(tmp.path() + "LETTE001.fax", test::drawn_pages(doc)[0]);
    }
}

// Any mix of characters (of the code page or not, four-byte ones, the
// replacement character, controls) as a UTF-8 text (a broken sequence
// anywhere makes the whole file code page 437 bytes): the counting pass and the drawing
// agree on the pages, and the pages decode as they were drawn (the first
// three of each text: the decoder is the slow part).
TEST(RenderText, AnyUtf8TextIsLaidOutSoundly) {
    const std::string pieces[] = {
        "a",        " ",           "\t",       "\n",           "\f",           "\xc3\xa9",
        "\xc5\x81", "\xce\xa9",    "\xd0\x96", "\xe2\x82\xac", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
        "\x1b",     "\xef\xbf\xbd"};
    unsigned seed = 7;
    const auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
    for (int round = 0; round < 16; ++round) {
        std::string text = "\xc5\x81";  // multi-byte from the start
        const unsigned length = next() % 1500;
        for (unsigned i = 0; i < length; ++i) text += pieces[next() % std::size(pieces)];
        SCOPED_TRACE(round);
        test::TempDir tmp;
        const Document doc = render(tmp, text, round % 2 == 0 ? 24 : 16);
        ASSERT_FALSE(doc.render.failed);
        ASSERT_TRUE(doc.render.text_is_utf8);
        ASSERT_EQ(static_cast<int>(test::drawn_pages(doc).size()), doc.render.page_total);
        for (std::size_t p = 0; p < std::min<std::size_t>(3, test::drawn_pages(doc).size()); ++p)
            test::expect_decodes_as_drawn(tmp.path() + page_file_name(doc.input, static_cast<int>(p) + 1),
                                          test::drawn_pages(doc)[p]);
    }
}

TEST(RenderText, OddSettingsNeverDrawOutsideTheLine) {
    // Negative and zero character pitches, a tiny text area, huge spacing:
    // the run must end without touching memory outside its buffers, and the
    // pages still decode as drawn.
    void (*settings[])(FaxConfig&) = {
        [](FaxConfig& cfg) { cfg.ascii_space = -12; },
        [](FaxConfig& cfg) { cfg.ascii_space = -40; },
        [](FaxConfig& cfg) { cfg.doc_width = 3; },
        [](FaxConfig& cfg) { cfg.line_space = -24; },
        [](FaxConfig& cfg) {
            cfg.margin_top = -5;
            cfg.line_space = -30;
        },
    };
    for (auto adjust : settings) {
        test::TempDir tmp;
        const Document doc = render(tmp, "Hello\tworld\nline two\f\tthree", 24, adjust);
        for (std::size_t p = 0; p < test::drawn_pages(doc).size(); ++p)
            test::expect_decodes_as_drawn(tmp.path() + page_file_name(doc.input, static_cast<int>(p) + 1),
                                          test::drawn_pages(doc)[p]);
    }
}

TEST(PageCoder, RowsCodeExactlyAsLaidOut) {
    FaxConfig cfg;
    cfg.font_size = 24;
    PageLayout l = compute_page_layout(cfg);
    std::vector<std::uint8_t> row(row_stride, 0);
    BitWriter w;
    // A white row with margin 116: EOL, make-up 1728, terminating 0.
    mh_begin(w, nullptr);
    encode_row(w, l, row.data());
    BitWriter blank;
    mh_begin(blank, nullptr);
    mh_blank_line(blank);
    EXPECT_EQ(w.out, blank.out);
    EXPECT_EQ(w.pending, blank.pending);

    // Margin 0 and a black first pixel: white terminating 0, then black.
    cfg.doc_width = 864;
    l = compute_page_layout(cfg);
    ASSERT_EQ(l.left_margin, 0);
    row[0] = 0x80;
    mh_begin(w, nullptr);
    encode_row(w, l, row.data());
    mh_put_bits(w, 0, 8 - w.pending);
    BitWriter expect;
    mh_begin(expect, nullptr);
    mh_put_eol(expect);
    mh_white_run(expect, 0);
    mh_black_run(expect, 1);
    mh_white_run(expect, 1727);
    mh_put_bits(expect, 0, 8 - expect.pending);
    EXPECT_EQ(w.out, expect.out);

    // Font 16: layout column 0 black with margin 116 dots: white 116, black 2.
    cfg = FaxConfig{};
    l = compute_page_layout(cfg);
    mh_begin(w, nullptr);
    encode_row(w, l, row.data());
    mh_put_bits(w, 0, 8 - w.pending);
    mh_begin(expect, nullptr);
    mh_put_eol(expect);
    mh_white_run(expect, 116);
    mh_black_run(expect, 2);
    mh_white_run(expect, 1728 - 118);
    mh_put_bits(expect, 0, 8 - expect.pending);
    EXPECT_EQ(w.out, expect.out);

    // A row ending in black with nothing after it still ends with white 0.
    cfg.font_size = 24;
    cfg.doc_width = 864;
    l = compute_page_layout(cfg);
    std::fill(row.begin(), row.end(), 0);
    row[215] = 0x01;
    mh_begin(w, nullptr);
    encode_row(w, l, row.data());
    mh_put_bits(w, 0, 8 - w.pending);
    mh_begin(expect, nullptr);
    mh_put_eol(expect);
    mh_white_run(expect, 1727);
    mh_black_run(expect, 1);
    mh_white_run(expect, 0);
    mh_put_bits(expect, 0, 8 - expect.pending);
    EXPECT_EQ(w.out, expect.out);
}

// The whole-line coder of imported pages codes every line as encode_row
// does with no margin: runs at word edges, lines starting and ending black,
// single dots at either end, and random lines.
TEST(PageCoder, WholeLinesCodeAsTheRowCoderDoes) {
    PageLayout l;
    l.font = 24;
    l.full_width = scan_line_dots;
    l.width = scan_line_dots;
    std::vector<std::vector<std::uint8_t>> lines;
    const auto line = [&](std::initializer_list<std::pair<int, int>> black) {
        std::vector<std::uint8_t> bytes(scan_line_dots / 8, 0);
        for (const auto& [from, to] : black)
            for (int x = from; x < to; ++x)
                bytes[static_cast<std::size_t>(x) >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        lines.push_back(bytes);
    };
    line({});
    line({{0, scan_line_dots}});
    line({{0, 1}});
    line({{scan_line_dots - 1, scan_line_dots}});
    line({{63, 65}, {127, 128}, {128, 129}});
    line({{0, 64}, {1664, scan_line_dots}});
    line({{5, 1700}});
    std::uint32_t seed = 12345;
    for (int k = 0; k < 50; ++k) {
        std::vector<std::uint8_t> bytes(scan_line_dots / 8);
        for (auto& b : bytes) {
            seed = seed * 1103515245 + 12345;
            // Mostly paper, some strokes, some noise.
            const int kind = static_cast<int>(seed >> 28) % 4;
            b = kind == 0 ? static_cast<std::uint8_t>(seed >> 16) : kind == 1 ? 0xff : 0x00;
        }
        lines.push_back(bytes);
    }
    for (std::size_t n = 0; n < lines.size(); ++n) {
        BitWriter expect, got;
        mh_begin(expect, nullptr);
        mh_begin(got, nullptr);
        // Started off a byte boundary, as after the title head.
        mh_put_bits(expect, 0x5, 3);
        mh_put_bits(got, 0x5, 3);
        encode_row(expect, l, lines[n].data());
        encode_scan_line(got, lines[n].data());
        EXPECT_EQ(got.out, expect.out) << "line " << n;
        EXPECT_EQ(got.acc, expect.acc) << "line " << n;
        EXPECT_EQ(got.pending, expect.pending) << "line " << n;
    }
}

}  // namespace
}  // namespace kivo
