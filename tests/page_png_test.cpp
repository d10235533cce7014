// Fax pages as PNG: the pels of a page file and of a received fax's PDF read
// back exactly (another PDF drawn at fax resolution), and the picture's
// size, proportions and area-averaged grey.
#include "document/page_png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "coding/mh.h"
#include "coding/page_geometry.h"
#include "receive/pdf_output.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

// A page of `lines` lines: the left half of every line black, and a black
// dot that walks right one dot a line, so that any shift or lost line shows.
BitImage test_page(int lines) {
    BitImage page;
    page.width = scan_line_dots;
    page.height = lines;
    page.stride = scan_line_bytes;
    page.bits.assign(page.stride * static_cast<std::size_t>(lines), 0);
    for (int y = 0; y < lines; ++y) {
        std::uint8_t* row = page.bits.data() + static_cast<std::size_t>(y) * page.stride;
        for (int x = 0; x < scan_line_bytes / 2; ++x) row[x] = 0xFF;
        const int dot = scan_line_dots / 2 + 1 + y % (scan_line_dots / 2 - 1);
        row[dot / 8] = static_cast<std::uint8_t>(row[dot / 8] | (0x80 >> (dot % 8)));
    }
    return page;
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> grey;
};

Decoded decode_png(const std::string& png) {
    Decoded d;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return d;
    image.format = PNG_FORMAT_GRAY;
    d.grey.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.grey.data(), 0, nullptr)) return Decoded{};
    d.width = static_cast<int>(image.width);
    d.height = static_cast<int>(image.height);
    return d;
}

TEST(PagePng, KeepsProportionsAndAveragesTheArea) {
    struct Case {
        int lines;
        double lpi;
        int width, height;
    };
    // An A4 page (297 mm) on the fax's 215 mm scan line is about 1.38 times
    // as tall as wide, either resolution.
    for (const Case c : {Case{1143, 98, 200, 275}, Case{2287, 196, 200, 276}, Case{2287, 196, 1000, 1378}}) {
        const Decoded d = decode_png(page_png(test_page(c.lines), c.lpi, c.width));
        ASSERT_EQ(d.width, c.width) << c.lines;
        EXPECT_NEAR(d.height, c.height, 1) << c.lines;
        // The black half is black, the right half nearly white (one dot in
        // 864 is black), the column on the border exactly between.
        const auto at = [&](int x, int y) { return d.grey[static_cast<std::size_t>(y * d.width + x)]; };
        EXPECT_EQ(at(0, d.height / 2), 0);
        EXPECT_EQ(at(c.width / 2 - 1, d.height / 2), 0);
        EXPECT_GE(at(c.width - 1, d.height / 2), 240);
    }
    EXPECT_TRUE(page_png(BitImage{}, 98, 200).empty());
    EXPECT_TRUE(page_png(test_page(10), 98, 0).empty());
}

TEST(PagePng, PageFileAndReceivedPdfGiveThePelsBack) {
    test::TempDir dir;
    for (const bool fine : {false, true}) {
        const BitImage page = test_page(fine ? 2287 : 1143);
        // A page file as kivosend writes it: EOL before every line.
        const std::string fax = dir.path() + "p001.fax";
        std::FILE* f = std::fopen(fax.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        BitWriter w;
        mh_begin(w, f);
        for (int y = 0; y < page.height; ++y) {
            mh_put_eol(w);
            mh_code_scan_line(w, page.row(y));
        }
        mh_end_page(w);
        ASSERT_TRUE(mh_flush(w));
        std::fclose(f);
        // A received fax's PDF with the page twice.
        PdfDocument pdf;
        for (int k = 0; k < 2; ++k) {
            pdf.pages.emplace_back();
            PdfPage& p = pdf.pages.back();
            p.fine = fine;
            mh_begin(p.bits, nullptr);
            for (int y = 0; y < page.height; ++y) mh_code_scan_line(p.bits, page.row(y));
            p.lines = page.height;
        }
        const std::string pdf_path = dir.path() + "fax.pdf";
        std::string error;
        ASSERT_TRUE(pdf_write(pdf, pdf_path, error)) << error;

        const double lpi = fine ? nominal_fine_lines_per_inch : nominal_standard_lines_per_inch;
        BitImage got;
        double got_lpi = 0;
        ASSERT_TRUE(read_page_file_bits(fax, got, got_lpi, error)) << error;
        EXPECT_EQ(got.height, page.height);
        EXPECT_EQ(got.bits, page.bits);
        EXPECT_EQ(got_lpi, lpi);

        EXPECT_EQ(pdf_page_count(pdf_path, error), 2);
        got = BitImage{};
        ASSERT_TRUE(read_pdf_page_bits(pdf_path, 2, got, got_lpi, error)) << error;
        EXPECT_EQ(got.height, page.height);
        EXPECT_TRUE(got.bits == page.bits) << "fine " << fine;
        EXPECT_EQ(got_lpi, lpi);
        EXPECT_FALSE(read_pdf_page_bits(pdf_path, 3, got, got_lpi, error));
    }
    // A PDF that is no fax (a letter page, its left half filled black) is
    // drawn 1728 dots across at 196 lines per inch.
    {
        const std::string content = "0 0 306 792 re f";
        std::string pdf = "%PDF-1.4\n";
        std::vector<std::size_t> offsets;
        const auto object = [&](const std::string& body) {
            offsets.push_back(pdf.size());
            pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
        };
        object("<< /Type /Catalog /Pages 2 0 R >>");
        object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
        object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
        const std::size_t xref = pdf.size();
        pdf += "xref\n0 5\n0000000000 65535 f \n";
        for (const std::size_t o : offsets) {
            char line[24];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
            pdf += line;
        }
        pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        const std::string path = dir.path() + "letter.pdf";
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(pdf.data(), 1, pdf.size(), out);
        std::fclose(out);
        std::string error;
        BitImage got;
        double lpi = 0;
        ASSERT_TRUE(read_pdf_page_bits(path, 1, got, lpi, error)) << error;
        EXPECT_EQ(lpi, nominal_fine_lines_per_inch);
        EXPECT_EQ(got.width, scan_line_dots);
        EXPECT_NEAR(got.height, 11.0 * 1728 / 8.5 * 196 / 204, 2);
        const std::uint8_t* middle = got.row(got.height / 2);
        EXPECT_EQ(middle[0], 0xFF);
        EXPECT_EQ(middle[scan_line_bytes / 2 - 2], 0xFF);
        EXPECT_EQ(middle[scan_line_bytes / 2 + 1], 0x00);
        EXPECT_EQ(middle[scan_line_bytes - 1], 0x00);
    }
    // Not a PDF, not a page file.
    const std::string junk = dir.path() + "junk";
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    std::fputs("hello", f);
    std::fclose(f);
    std::string error;
    BitImage got;
    double lpi = 0;
    EXPECT_EQ(pdf_page_count(junk, error), -1);
    EXPECT_FALSE(read_pdf_page_bits(junk, 1, got, lpi, error));
    EXPECT_FALSE(read_page_file_bits(junk, got, lpi, error));
    EXPECT_FALSE(read_page_file_bits(dir.path() + "none", got, lpi, error));
}

}  // namespace
}  // namespace kivo
