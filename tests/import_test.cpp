// Document import: recognising documents by content, fitting a page to the
// fax page, orientation, scaling that keeps thin strokes, black and white,
// and a fax of several files numbered across.
#include "document/image_pages.h"
#include "document/import.h"
#include "document/input_files.h"
#include "document/pbm_stream.h"
#include "document/page_file_name.h"
#include "document/raster.h"
#include "document/render.h"
#include "document/text_check.h"
#include "support/page_check.h"
#include "platform/output_file.h"
#include "platform/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

namespace kivo {
namespace {

TEST(Import, DocumentsAreRecognisedByContentAlone) {
    const struct {
        std::string head;
        DocumentKind kind;
    } cases[] = {
        {"%PDF-1.7\n", DocumentKind::pdf},
        {std::string("II*\0", 4), DocumentKind::tiff},
        {std::string("MM\0*", 4), DocumentKind::tiff},
        {"\x89PNG\r\n\x1a\n", DocumentKind::png},
        {"\xff\xd8\xff\xe0", DocumentKind::jpeg},
        {"P4\n1728 10\n", DocumentKind::pnm},
        {"P6 1 1 255 ", DocumentKind::pnm},
        {"PDF report\n", DocumentKind::text},
        {"P7\n", DocumentKind::text},  // PAM is not taken
        {"Pay 5\n", DocumentKind::text},
        {" %PDF-1.4", DocumentKind::text},
        {"%PDF", DocumentKind::text},  // too short to be a PDF header
        {"", DocumentKind::text},
        {"%!PS-Adobe-3.0\n/Times-Roman findfont", DocumentKind::postscript},
        {"%!PS\n", DocumentKind::postscript},
        {"%!PS-Adobe-3.0 EPSF-3.0\n", DocumentKind::eps},
        {"%!PS-Adobe-3.0\n%%Title: EPSF- in a later line\n", DocumentKind::postscript},
        {"\xc5\xd0\xd3\xc6\x1e\0\0\0", DocumentKind::eps},
        {" %!PS", DocumentKind::text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(detect_kind(reinterpret_cast<const std::uint8_t*>(c.head.data()), c.head.size()), c.kind);
    }
}

// Texts of either encoding, with the control glyphs code page 437 draws,
// are text; NUL bytes or control bytes thick as in a program are not.
TEST(Import, TextIsToldFromOtherBytes) {
    std::string random_bytes(4096, '\0');
    unsigned seed = 12345;
    for (char& c : random_bytes) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    std::string controls;  // a chart of the 32 control glyphs, one a line
    for (int c = 0; c < 32; ++c) controls += std::string("glyph ") + static_cast<char>(c) + "\n";
    std::string utf16;  // "text" in UTF-16, as some editors save it
    for (int i = 0; i < 400; ++i) utf16 += std::string("t\0e\0x\0t\0 \0", 10);
    const struct {
        const char* name;
        std::string bytes;
        bool text;
    } cases[] = {
        {"ascii", "Dear reader,\r\n\tthe letter.\f\x1a", true},
        {"utf-8",
         "\xc5\x81\xc3\xb3"
         "d\xc5\xba, \xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1\n",
         true},
        {"code page 437",
         "Gr\x81\xe1"
         "e \xdb\xdb\xb1 \x10\x13\x11 aus K\x94ln\n",
         true},
        {"printer escapes",
         "\x1b"
         "E\x1b(s3B bold\b\b\b\bbold\n",
         true},
        {"control glyph chart", controls, true},
        {"empty", "", true},
        {"a stray NUL", std::string("a text\0with a NUL\n", 18), true},
        {"NULs a kilobyte apart",
         std::string(3000, 'a') + std::string(1, '\0') + std::string(3000, 'b') + std::string(1, '\0') + "end\n", true},
        {"UTF-16", utf16, false},
        {"random", random_bytes, false},
        {"ELF",
         std::string("\x7f"
                     "ELF\2\1\1\0\0\0\0\0\0\0\0\0\3\0>\0",
                     20),
         false},
        {"controls thick", std::string(64, '\x01') + std::string(64, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextCheck check;
        // Fed in two pieces: the verdict does not depend on where a piece ends.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        check.feed(bytes, c.bytes.size() / 2);
        check.feed(bytes + c.bytes.size() / 2, c.bytes.size() - c.bytes.size() / 2);
        EXPECT_EQ(check.is_text(), c.text);
    }
}

// PostScript drawn by Ghostscript: every page, at the fine resolution, a
// page's ink where the program puts it; past a page limit it stops one
// page beyond; a program with an error is refused whole.
TEST(Import, PostScriptPagesAreDrawnWithinTheLimit) {
    test::TempDir dir;
    const std::string path = dir.path() + "pages.ps";
    {
        std::ofstream ps(path);
        ps << "%!PS-Adobe-3.0\n<< /PageSize [612 792] >> setpagedevice\n";
        // Each page: a black square one inch wide, an inch from the left
        // and from the top.
        for (int page = 0; page < 12; ++page) ps << "72 648 72 72 rectfill showpage\n";
    }
    std::string error;
    std::unique_ptr<PageSource> all = open_postscript(path, false, 0, error);
    ASSERT_TRUE(all) << error;
    EXPECT_EQ(all->page_count(), 12);
    PageSize size;
    ASSERT_TRUE(all->page_size(11, size, error)) << error;
    // The page as drawn: 1728 dots across (Ghostscript's fax devices trim
    // 8.5 inches to the scan line), 11 inches at 196 lines an inch.
    EXPECT_NEAR(size.width_in, 1728 / 204.0, 0.01);
    EXPECT_NEAR(size.height_in, 11, 0.01);
    PageFit fit;
    fit.width = 1728;
    fit.height = 2156;
    fit.native = true;
    GreyImage page;
    ASSERT_TRUE(all->render(11, fit, page, error)) << error;
    EXPECT_EQ(page.at(204 + 102, 196 + 98), 0);          // inside the square
    EXPECT_EQ(page.at(204 - 10, 196 + 98), 255);         // left of it
    EXPECT_EQ(page.at(204 + 102, 196 + 196 + 10), 255);  // below it

    std::unique_ptr<PageSource> limited = open_postscript(path, false, 3, error);
    ASSERT_TRUE(limited) << error;
    EXPECT_EQ(limited->page_count(), 4);

    const std::string broken = dir.path() + "broken.ps";
    std::ofstream(broken) << "%!PS\n72 72 moveto (no font) undefined-name showpage\n";
    EXPECT_FALSE(open_postscript(broken, false, 0, error));
    EXPECT_EQ(error, "it is damaged or not PostScript");
}

// The raw bitmap stream Ghostscript writes its pages into is outside
// input: each case fed whole and a byte at a time gives the same pages
// and the same one-line refusal, never a page of unchecked size.
TEST(Import, BitmapStreamIsReadWithinItsBounds) {
    const std::string good = "P4\n# a comment\n9 2\n\xff\xff\xff\xff" "P4 8\t1\r\x81";
    const struct {
        const char* name;
        std::string bytes;
        int pages;
        const char* error;  // from feed() or finish(); "" for none
    } cases[] = {
        {"two pages, the padding bits cleared", good, 2, ""},
        {"nothing at all", "", 0, ""},
        {"another kind of image", "P5 1 1 255 \x01", 0, "the drawn pages are not a bitmap"},
        {"text", "%!PS\n", 0, "the drawn pages are not a bitmap"},
        {"no space after the magic", "P48 1 \x01", 0, "a page header is damaged"},
        {"a letter in a number", "P4 8x1 \x01", 0, "a page header is damaged"},
        {"a comment after the height", "P4 8 1#\n\x01", 0, "a page header is damaged"},
        {"no width", "P4 0 1 ", 0, "a drawn page is empty"},
        {"no height", "P4 8 0 ", 0, "a drawn page is empty"},
        {"wider than the bound", "P4 1001 1 ", 0, "a page is too large"},
        {"taller than the bound", "P4 8 2001 ", 0, "a page is too large"},
        {"a number of seven digits", "P4 0000008 1 ", 0, "a page is too large"},
        {"a number past any integer", "P4 99999999999999999999 1 ", 0, "a page is too large"},
        {"a header of comments", "P4\n#" + std::string(2000, 'x'), 0, "a page header is too long"},
        {"cut inside the bits", good.substr(0, good.size() - 1), 1, "the drawn pages end inside a page"},
        {"cut inside a header", good + "P4 8", 2, "the drawn pages end inside a page"},
        {"a page after a bad one", "P4 8 1 \x01P9" + good, 1, "the drawn pages are not a bitmap"},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {c.bytes.size() + 1, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", a byte at a time" : ""));
            std::vector<BitImage> pages;
            PbmStream stream(1000, 2000, [&](BitImage&& page) {
                pages.push_back(std::move(page));
                return true;
            });
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
            bool ok = true;
            for (std::size_t at = 0; ok && at < c.bytes.size(); at += piece)
                ok = stream.feed(bytes + at, std::min(piece, c.bytes.size() - at));
            ok = ok && stream.finish();
            EXPECT_EQ(ok, std::string(c.error).empty());
            EXPECT_EQ(stream.error(), c.error);
            ASSERT_EQ(static_cast<int>(pages.size()), c.pages);
            for (const BitImage& page : pages)
                EXPECT_EQ(page.bits.size(), page.stride * static_cast<std::size_t>(page.height));
        }
    }
    // The bits as sent, but none past the width.
    std::vector<BitImage> pages;
    PbmStream stream(1000, 2000, [&](BitImage&& page) {
        pages.push_back(std::move(page));
        return pages.size() < 2;
    });
    EXPECT_FALSE(stream.feed(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
    EXPECT_EQ(stream.error(), "");  // stopped by its reader, not refused
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].width, 9);
    EXPECT_EQ(pages[0].bits, (std::vector<std::uint8_t>{0xFF, 0x80, 0xFF, 0x80}));
    EXPECT_EQ(pages[1].bits, (std::vector<std::uint8_t>{0x81}));
}

// The scan lines a drawn page is coded from, as image_pages codes them.
std::vector<std::uint8_t> coded_lines(const DrawnPage& page, const PageFit& fit) {
    std::vector<std::uint8_t> lines;
    std::uint8_t line[scan_line_dots / 8];
    if (page.bilevel) {
        for (int y = 0; y < page.bits.height; ++y) lines.insert(lines.end(), page.bits.row(y), page.bits.row(y) + 216);
        return lines;
    }
    const int threshold = text_threshold(page.grey);
    for (int y = 0; y < fit.height; ++y) {
        threshold_scan_line(&page.grey.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(fit.width)],
                            fit.width, fit.left, threshold, line);
        lines.insert(lines.end(), line, line + sizeof line);
    }
    return lines;
}

// PostScript's pages come from Ghostscript's bitmap stream, drawn and
// scaled from their bits; a fax page made of them is pel for pel the page
// made from Ghostscript's own fax TIFF of the same document, read back
// through libtiff: A4 (wider than 1728 after the fax width is made), Letter
// (cut to it), a landscape page (turned), type and a grey tint (the
// halftone scaled) and an EPS of its own size; each at the fine resolution
// (whole, and below a title head) and at the standard one.
TEST(Import, PostScriptPagesAreThoseOfGhostscriptsFaxImage) {
    test::TempDir dir;
    const std::string body =
        "/Times-Roman findfont 11 scalefont setfont\n"
        "0 1 40 { /i exch def 72 720 i 16 mul sub moveto (Invoice 0123 payable within thirty days, "
        "together with any charges agreed) show } for\n"
        "0.5 setgray 300 80 200 90 rectfill 0 setgray 2 setlinewidth 60 60 moveto 500 300 lineto stroke\n";
    const std::string ps = "%!PS-Adobe-3.0\n"
                           "<< /PageSize [595 842] >> setpagedevice\n" + body + "showpage\n" +
                           "<< /PageSize [612 792] >> setpagedevice\n" + body + "showpage\n" +
                           "<< /PageSize [842 595] >> setpagedevice\n" + body + "showpage\n";
    const std::string eps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 50 50 350 250\n" + body + "showpage\n";
    for (const auto& [name, text, is_eps] :
         {std::tuple{"pages.ps", ps, false}, std::tuple{"picture.eps", eps, true}}) {
        SCOPED_TRACE(name);
        const std::string path = dir.path() + name;
        std::ofstream(path) << text;
        const std::string tiff = dir.path() + "gs.tif";
        std::string error;
        std::vector<std::string> argv = {"gs",        "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=tiffg4",
                                         "-r204x196", "-sOutputFile=" + tiff};
        if (is_eps) argv.push_back("-dEPSCrop");
        argv.push_back(path);
        ASSERT_EQ(run_program(argv, {}, error), 0) << error;
        std::unique_ptr<PageSource> drawn = open_postscript(path, is_eps, 0, error);
        ASSERT_TRUE(drawn) << error;
        std::unique_ptr<PageSource> read_back = open_tiff(tiff, error);
        ASSERT_TRUE(read_back) << error;
        ASSERT_EQ(drawn->page_count(), read_back->page_count());
        for (int index = 0; index < drawn->page_count(); ++index) {
            PageSize size, want_size;
            ASSERT_TRUE(drawn->page_size(index, size, error)) << error;
            ASSERT_TRUE(read_back->page_size(index, want_size, error)) << error;
            for (const auto& [fine, lines_free] : {std::pair{true, a4_lines_fine}, std::pair{true, 2200},
                                                   std::pair{false, a4_lines_standard}}) {
                SCOPED_TRACE("page " + std::to_string(index + 1) + (fine ? " fine, " : " standard, ") +
                             std::to_string(lines_free) + " lines");
                const PageFit fit = fit_page(size, fine, lines_free);
                const PageFit want_fit = fit_page(want_size, fine, lines_free);
                ASSERT_EQ(std::tie(fit.turn, fit.native, fit.width, fit.height, fit.left),
                          std::tie(want_fit.turn, want_fit.native, want_fit.width, want_fit.height, want_fit.left));
                DrawnPage page, want;
                ASSERT_TRUE(drawn->draw(index, fit, false, page, error)) << error;
                ASSERT_TRUE(read_back->draw(index, fit, false, want, error)) << error;
                EXPECT_TRUE(coded_lines(page, fit) == coded_lines(want, fit));
            }
        }
        release_drawn_postscript();
    }
}

TEST(Import, PagesFillTheScanLineAndNeverPassA4) {
    const double a4_w = 210 / 25.4, a4_h = 297 / 25.4;
    PageSize legal{8.5, 14};
    PageSize letter{8.5, 11};
    PageSize a4{a4_w, a4_h};
    PageSize a4_landscape{a4_h, a4_w};
    PageSize photo{400, 300, false};  // no resolution: proportions only
    PageSize fax_fine{8.5, 10, true, 2000, 196};
    const struct {
        const char* name;
        PageSize size;
        bool fine;
        int lines_free;
        PageFit want;
    } cases[] = {
        {"A4 fine", a4, true, a4_lines_fine, {false, false, 1728, 2287, 0}},
        {"A4 standard", a4, false, a4_lines_standard, {false, false, 1728, 1143, 0}},
        {"Letter fine", letter, true, a4_lines_fine, {false, false, 1728, 2151, 0}},
        // Taller than A4: scaled down whole and centred, not cut.
        {"Legal fine", legal, true, a4_lines_fine, {false, false, 1443, 2287, 142}},
        {"A4 below a title head", a4, true, 2200, {false, false, 1662, 2200, 33}},
        {"A4 landscape", a4_landscape, true, a4_lines_fine, {true, false, 1728, 2287, 0}},
        // A landscape photo is turned, then fills the line as an A4 page would.
        {"photo 4:3", photo, true, a4_lines_fine, {true, false, 1728, 2156, 0}},
        {"fax page at its own resolution", fax_fine, true, a4_lines_fine, {false, true, 1728, 2000, 0}},
        {"fax page at another resolution", fax_fine, false, a4_lines_standard, {false, false, 1728, 978, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PageFit fit = fit_page(c.size, c.fine, c.lines_free);
        EXPECT_EQ(fit.turn, c.want.turn);
        EXPECT_EQ(fit.native, c.want.native);
        EXPECT_EQ(fit.width, c.want.width);
        EXPECT_EQ(fit.height, c.want.height);
        EXPECT_EQ(fit.left, c.want.left);
        EXPECT_LE(fit.height, c.lines_free);
        EXPECT_LE(fit.left + fit.width, scan_line_dots);
    }
}

std::vector<std::uint8_t> exif(bool big_endian, std::uint16_t tag, std::uint16_t value) {
    auto put16 = [&](std::vector<std::uint8_t>& v, unsigned x) {
        if (big_endian)
            v.insert(v.end(), {std::uint8_t(x >> 8), std::uint8_t(x)});
        else
            v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8)});
    };
    std::vector<std::uint8_t> v = {'E', 'x', 'i', 'f', 0, 0};
    v.insert(v.end(), big_endian ? std::initializer_list<std::uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8}
                                 : std::initializer_list<std::uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0});
    put16(v, 1);  // one entry
    put16(v, tag);
    put16(v, 3);  // SHORT
    v.insert(v.end(), big_endian ? std::initializer_list<std::uint8_t>{0, 0, 0, 1}
                                 : std::initializer_list<std::uint8_t>{1, 0, 0, 0});
    put16(v, value);
    put16(v, 0);
    return v;
}

TEST(Import, ExifOrientationIsReadFromEitherByteOrderAndMalformedSegmentsAreIgnored) {
    EXPECT_EQ(exif_orientation(exif(true, 0x0112, 6).data(), exif(true, 0x0112, 6).size()), 6);
    EXPECT_EQ(exif_orientation(exif(false, 0x0112, 8).data(), exif(false, 0x0112, 8).size()), 8);
    EXPECT_EQ(exif_orientation(exif(false, 0x0110, 6).data(), exif(false, 0x0110, 6).size()), 1);  // no orientation tag
    EXPECT_EQ(exif_orientation(exif(false, 0x0112, 9).data(), exif(false, 0x0112, 9).size()), 1);  // out of range
    const std::vector<std::uint8_t> cut = exif(true, 0x0112, 6);
    for (std::size_t n = 0; n < cut.size() - 4; ++n) EXPECT_EQ(exif_orientation(cut.data(), n), 1) << n;
}

TEST(Import, EachExifOrientationShowsTheStoredCornerWhereTheCameraMeantIt) {
    GreyImage stored(3, 2, 200);
    stored.at(0, 0) = 0;  // the stored top left
    const struct {
        int orientation, x, y, width;
    } cases[] = {{1, 0, 0, 3}, {2, 2, 0, 3}, {3, 2, 1, 3}, {4, 0, 1, 3},
                 {5, 0, 0, 2}, {6, 1, 0, 2}, {7, 1, 2, 2}, {8, 0, 2, 2}};
    for (const auto& c : cases) {
        const GreyImage shown = apply_orientation(stored, c.orientation);
        ASSERT_EQ(shown.width, c.width) << c.orientation;
        EXPECT_EQ(shown.at(c.x, c.y), 0) << c.orientation;
    }
}

TEST(Import, ThinStrokesSurviveAReductionAndGreyBackgroundsStayWhite) {
    // A 600-dpi page with one-pel lines, reduced three times: each line
    // still shows, though it covers only a third of a target pel.
    GreyImage page(600, 600, 255);
    for (int i = 0; i < 600; ++i) page.at(301, i) = page.at(i, 151) = 0;
    const GreyImage small = scale_area(page, 200, 200);
    const std::vector<std::uint8_t> black = to_black_and_white(small, false);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(black[static_cast<std::size_t>(i) * 200 + 100], 1) << "vertical line, row " << i;
        EXPECT_EQ(black[50 * 200 + static_cast<std::size_t>(i)], 1) << "horizontal line, column " << i;
    }
    // Grey paper, a tinted box and coloured text (their grey levels).
    GreyImage form(100, 100, 199);
    for (int i = 20; i < 40; ++i) form.at(i, 10) = 212;  // tinted box
    form.at(5, 5) = 61;                                  // red text
    form.at(6, 5) = 20;                                  // blue text
    const std::vector<std::uint8_t> bw = to_black_and_white(form, false);
    EXPECT_EQ(bw[5 * 100 + 5] + bw[5 * 100 + 6], 2);
    long blacks = 0;
    for (std::uint8_t b : bw) blacks += b;
    EXPECT_EQ(blacks, 2);
    // The paper's level decides, dark grey paper too; a page with nothing
    // light enough to be paper is cut at mid-grey.
    const struct { int paper, threshold; } papers[] = {{255, 191}, {199, 149}, {127, 95}, {96, 72}, {60, 128}};
    for (const auto& p : papers) {
        GreyImage sheet(50, 50, static_cast<std::uint8_t>(p.paper));
        sheet.at(3, 3) = 0;
        EXPECT_EQ(text_threshold(sheet), p.threshold) << p.paper;
    }
}

TEST(Import, DitheringGivesGreyAsADensityOfDots) {
    for (const int level : {0, 64, 128, 192, 255}) {
        const std::vector<std::uint8_t> bw =
            to_black_and_white(GreyImage(64, 64, static_cast<std::uint8_t>(level)), true);
        long blacks = 0;
        for (std::uint8_t b : bw) blacks += b;
        const double share = static_cast<double>(blacks) / static_cast<double>(bw.size());
        EXPECT_NEAR(share, 1.0 - level / 255.0, 0.03) << level;
    }
}

TEST(Import, PelsArePackedIntoTheScanLineAtTheirOffset) {
    std::uint8_t line[scan_line_dots / 8];
    const std::uint8_t pels[10] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    pack_scan_line(pels, 10, 1718, line);
    EXPECT_EQ(line[214], 0x02);  // dot 1718
    EXPECT_EQ(line[215], 0x01);  // dot 1727: the last
    pack_scan_line(pels, 10, 1719, line);
    EXPECT_EQ(line[215], 0x00);  // dot 1728 would be past the line: dropped
    pack_scan_line(pels, 10, 0, line);
    EXPECT_EQ(line[0], 0x80);
    EXPECT_EQ(line[1], 0x40);
    // The threshold's packing gives the same line, on a byte or off it.
    std::uint8_t grey[10], packed[scan_line_dots / 8];
    for (int x = 0; x < 10; ++x) grey[x] = pels[x] ? 10 : 250;
    for (const int left : {0, 3, 8, 1718, 1720}) {
        pack_scan_line(pels, 10, left, line);
        threshold_scan_line(grey, 10, left, 128, packed);
        EXPECT_TRUE(std::equal(line, line + sizeof line, packed)) << left;
    }
}

// A grey image of w x h with a black square, as a PGM file.
void write_pgm(const std::string& path, int w, int h) {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.put(static_cast<char>(x < w / 4 && y < h / 4 ? 0 : 255));
}

TEST(Import, ACoverTextAndAnImageMakeOneFaxNumberedAcross) {
    test::TempDir dir;
    std::ofstream(dir.path() + "cover.txt") << "Cover sheet\n";
    write_pgm(dir.path() + "picture.pgm", 200, 280);
    std::ofstream(dir.path() + "twopages.txt") << "one\ftwo\n";

    Document fax = test::make_document(dir.path(), 24, "cover.txt");
    fax.input.input_specs = {"cover.txt", "picture.pgm"};
    ASSERT_TRUE(prepare_pages(fax));
    ASSERT_EQ(test::drawn_pages(fax).size(), 2u);
    EXPECT_EQ(fax.render.page_total, 2);
    test::expect_decodes_as_drawn(dir.path() + "cover001.fax", test::drawn_pages(fax)[0]);
    test::expect_decodes_as_drawn(dir.path() + "pictu001.fax", test::drawn_pages(fax)[1]);

    // The head of each page is the head of the same page of a two-page text:
    // "Page 1 of 2" and "Page 2 of 2", the picture's page not "Page 1 of 1".
    Document text = test::make_document(dir.path(), 24, "twopages.txt");
    ASSERT_TRUE(prepare_pages(text));
    const std::size_t head = static_cast<std::size_t>(title_head_lines(fax)) * scan_line_dots;
    for (std::size_t p = 0; p < 2; ++p) {
        const auto& got = test::drawn_pages(fax)[p];
        const auto& want = test::drawn_pages(text)[p];
        ASSERT_GE(got.size(), head);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(head), want.begin()))
            << "page " << p + 1;
    }
    // Below the head comes the picture, its black square at the left.
    const auto& picture = test::drawn_pages(fax)[1];
    EXPECT_NE(std::find(picture.begin() + static_cast<std::ptrdiff_t>(head),
                        picture.begin() + static_cast<std::ptrdiff_t>(head) + scan_line_dots / 4, 1),
              picture.begin() + static_cast<std::ptrdiff_t>(head) + scan_line_dots / 4);
    EXPECT_LE(test::drawn_pages(fax)[1].size() / scan_line_dots, static_cast<std::size_t>(a4_lines_fine));
}

TEST(Import, NothingIsWrittenWhenALaterFileCannotBeFaxed) {
    test::TempDir dir;
    std::ofstream(dir.path() + "cover.txt") << "Cover sheet\n";
    std::ofstream(dir.path() + "bad.pdf") << "%PDF-1.4\nnot really\n";
    Document fax = test::make_document(dir.path(), 16, "cover.txt");
    fax.input.input_specs = {"cover.txt", "missing.txt"};
    EXPECT_FALSE(prepare_pages(fax));
    fax.input.input_specs = {"cover.txt", "bad.pdf"};
    EXPECT_FALSE(prepare_pages(fax));
    EXPECT_TRUE(test::read_file(dir.path() + "cover001.fax").empty());
}

// A page of `w` x `h` pels drawn by `black(x, y)`, packed.
BitImage bit_image(int w, int h, const std::function<bool(int, int)>& black) {
    BitImage image;
    image.width = w;
    image.height = h;
    image.stride = static_cast<std::size_t>(w + 7) / 8;
    image.bits.assign(image.stride * static_cast<std::size_t>(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (black(x, y))
                image.bits[static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x >> 3)] |=
                    static_cast<std::uint8_t>(0x80 >> (x & 7));
    return image;
}

// Strokes of text and line art, however thin, show next to no halftone
// pels (where one-pel diagonals cross, an X is a checkerboard); a
// grey drawn through an ordered screen shows them by the hundred at every
// level, light or dark (the page is then drawn again in grey).
TEST(Import, HalftonePelsTellAScreenedGreyFromStrokes) {
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const struct {
        const char* name;
        std::function<bool(int, int)> black;
        bool screened;
    } cases[] = {
        {"paper", [](int, int) { return false; }, false},
        {"bars and a frame", [](int x, int y) { return (y % 20 < 3) || x % 37 < 2 || x == 2 || y == 125; }, false},
        {"one-pel diagonals", [](int x, int y) { return x == y || x + y == 120 || (x - y) % 9 == 0; }, false},
        {"a filled box with holes of two pels",
         [](int x, int y) { return x > 10 && x < 100 && y > 10 && y < 100 && !(x % 6 < 2 && y % 6 < 2); }, false},
        {"checkerboard", [](int x, int y) { return (x + y) % 2 == 0; }, true},
        {"light grey", [](int x, int y) { return bayer[y % 4][x % 4] < 1; }, true},
        {"grey 3/16", [](int x, int y) { return bayer[y % 4][x % 4] < 3; }, true},
        {"mid grey", [](int x, int y) { return bayer[y % 4][x % 4] < 7; }, true},
        {"dark grey", [](int x, int y) { return bayer[y % 4][x % 4] < 13; }, true},
        {"nearly black", [](int x, int y) { return bayer[y % 4][x % 4] < 15; }, true},
    };
    for (const auto& c : cases) {
        const long pels = halftone_pels(bit_image(131, 127, c.black));
        if (c.screened)
            EXPECT_GT(pels, 500) << c.name;
        else
            EXPECT_LT(pels, 50) << c.name;  // crossings of one-pel diagonals only
    }
}

// A document of `pages` grey pages whose page `bad` (from 0; -1: none)
// cannot be drawn; each page a different bar, so that pages in the wrong
// order or place show.
class StripedSource : public PageSource {
public:
    StripedSource(int pages, int bad) : count(pages), bad_page(bad) {}
    int page_count() const override { return count; }
    bool page_size(int, PageSize& size, std::string&) override {
        size = PageSize();
        size.width_in = 8.27;
        size.height_in = 11.69;
        return true;
    }
    bool render(int index, const PageFit& fit, GreyImage& out, std::string& error) override {
        if (index == bad_page) {
            error = "page " + std::to_string(index + 1) + " is damaged";
            return false;
        }
        out = GreyImage(fit.width, fit.height);
        for (int y = 40 * index; y < 40 * index + 30 && y < fit.height; ++y)
            for (int x = 13 * index; x < fit.width - 7 * index; ++x) out.at(x, y) = 0;
        return true;
    }

private:
    int count;
    int bad_page;
};

struct PreparedRun {
    bool ok = false;
    std::string output;
    std::vector<std::vector<std::uint8_t>> files;  // page files 1.. as found
    std::vector<std::string> names;                // every file of the directory
};

PreparedRun prepare_striped(int pages, int bad, int workers) {
    test::TempDir dir;
    Document doc = test::make_document(dir.path(), 24, "striped.pdf");
    doc.input.directory = dir.path();
    doc.input.found_name = "striped.pdf";
    doc.input.page_base = "striped";
    doc.render.page_total = pages;
    doc.render.page_no = 1;
    StripedSource first(pages, bad);
    const SourceOpener open_more = [pages, bad](std::string&) -> std::unique_ptr<PageSource> {
        return std::make_unique<StripedSource>(pages, bad);
    };
    PreparedRun run;
    testing::internal::CaptureStdout();
    run.ok = write_imported_pages(doc, first, open_more, workers);
    run.output = testing::internal::GetCapturedStdout();
    for (int n = 1; n <= pages; ++n) {
        const std::string path = dir.path() + page_file_name(doc.input, n);
        if (file_kind(path) == FileKind::regular) run.files.push_back(test::read_file(path));
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        run.names.push_back(entry.path().filename().string());
    std::sort(run.names.begin(), run.names.end());
    return run;
}

// Pages prepared by several workers are the pages, files, order and
// messages of one worker: also when a page in the middle cannot be drawn,
// where the pages before it are written, the reason is one line, and no
// later page or temporary file is left.
TEST(Import, PagesPreparedInParallelAreThoseOfOneWorker) {
    for (const int bad : {-1, 2}) {
        const PreparedRun one = prepare_striped(5, bad, 1);
        for (const int workers : {2, 3}) {
            const PreparedRun many = prepare_striped(5, bad, workers);
            EXPECT_EQ(many.ok, bad < 0) << workers << " workers, bad page " << bad;
            EXPECT_EQ(many.output, one.output) << workers << " workers, bad page " << bad;
            EXPECT_EQ(many.files, one.files) << workers << " workers, bad page " << bad;
            EXPECT_EQ(many.names, one.names) << workers << " workers, bad page " << bad;
        }
        EXPECT_EQ(one.files.size(), bad < 0 ? 5u : static_cast<std::size_t>(bad));
        EXPECT_EQ(one.names.size(), one.files.size());
        if (bad >= 0) {
            EXPECT_NE(
                one.output.find("striped.pdf can not be faxed: page " + std::to_string(bad + 1) + " is damaged\n"),
                std::string::npos);
        }
    }
}

}  // namespace
}  // namespace kivo
