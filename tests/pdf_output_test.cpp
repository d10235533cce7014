// A received fax's PDF: the page size in points from dots and resolution,
// cut to four decimals so that a renderer at that resolution gets the
// page's own number of dots; the image's coding, its bit order and the
// cross-reference table.
#include "receive/pdf_output.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

TEST(PdfOutput, PageSizeInPointsIsCutNotRounded) {
    struct Case {
        int dots, per_inch;
        const char* points;
    };
    for (const Case c : {Case{1728, 204, "609.8823"}, Case{98, 98, "72.0000"}, Case{2200, 196, "808.1632"},
                         Case{1, 196, "0.3673"}, Case{1143, 98, "839.7551"}}) {
        EXPECT_EQ(pdf_points(c.dots, c.per_inch), c.points) << c.dots << " at " << c.per_inch;
    }
}

// The bits of T.4 codes, first bit first, packed as PDF's CCITTFaxDecode
// reads them: the first bit in bit 7 of a byte, the last byte padded with
// zeros.
std::string packed(const std::string& bits) {
    std::string out((bits.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] = static_cast<char>(out[i / 8] | 0x80 >> (i % 8));
    return out;
}

// The text between `start` and `end` after `from` in `text`.
std::string between(const std::string& text, const std::string& start, const std::string& end, std::size_t from = 0) {
    const std::size_t a = text.find(start, from);
    if (a == std::string::npos) return "";
    const std::size_t b = text.find(end, a + start.size());
    return b == std::string::npos ? "" : text.substr(a + start.size(), b - a - start.size());
}

TEST(PdfOutput, ImageIsOneDimensionalCodingFirstBitInBitSevenWithOffsetsThatPointAtTheObjects) {
    // A white and a black line at normal resolution, then one white line
    // at fine resolution.
    PdfDocument pdf;
    MhDecoder d;
    pdf_begin_page(pdf, false);
    d.scan_line.fill(0x00);
    pdf_add_line(pdf, d);
    d.scan_line.fill(0xFF);
    pdf_add_line(pdf, d);
    pdf_begin_page(pdf, true);
    d.scan_line.fill(0x00);
    pdf_add_line(pdf, d);
    const std::string file = pdf_file_bytes(pdf);

    // T.4 codes: white 1728 is the make-up 010011011 and the terminating
    // 0 00110101; a black line starts with a white run of 0, then black
    // make-up 1728 0000001100101 and black terminating 0 0000110111. No
    // EOL between the lines.
    const std::string white_line =
        "010011011"
        "00110101";
    const std::string black_line =
        "00110101"
        "0000001100101"
        "0000110111";
    const std::string images[] = {packed(white_line + black_line), packed(white_line)};
    const char* heights[] = {"1.4693", "0.3673"};  // 2 lines at 98 per inch, 1 at 196, in points
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        const std::string image_object = std::to_string(5 + 3 * page) + " 0 obj\n";
        const std::size_t at = file.find(image_object);
        ASSERT_NE(at, std::string::npos);
        const std::string rows = page == 0 ? "2" : "1";
        EXPECT_EQ(between(file, "/DecodeParms << ", " >>", at),
                  "/K 0 /Columns 1728 /Rows " + rows + " /EndOfBlock false");
        EXPECT_EQ(between(file, "stream\n", "\nendstream", at), images[page]);
        EXPECT_EQ(between(file, "/MediaBox [0 0 609.8823 ", "]", file.find(std::to_string(3 + 3 * page) + " 0 obj\n")),
                  heights[page]);
    }

    // Every entry of the cross-reference table is the offset of its
    // object's first byte, and startxref the offset of the table.
    const std::size_t xref = file.rfind("\nxref\n") + 1;
    ASSERT_NE(xref, 0u);
    EXPECT_EQ(between(file, "startxref\n", "\n%%EOF", xref + 4), std::to_string(xref));
    EXPECT_EQ(between(file, "xref\n", "\n", xref), "0 9");
    std::size_t entry = file.find("0000000000 65535 f \n", xref);
    ASSERT_NE(entry, std::string::npos);
    for (int object = 1; object <= 8; ++object) {
        entry += 20;  // every entry is 20 bytes, its line end included
        const std::string line = file.substr(entry, 20);
        ASSERT_EQ(line.substr(10), " 00000 n \n") << object;
        const std::size_t offset = std::stoul(line.substr(0, 10));
        EXPECT_EQ(file.compare(offset, std::to_string(object).size() + 7, std::to_string(object) + " 0 obj\n"), 0)
            << "object " << object << " at " << offset;
    }
    EXPECT_EQ(between(file, "trailer\n<< ", " >>", xref), "/Size 9 /Root 1 0 R");
}

}  // namespace
}  // namespace kivo
