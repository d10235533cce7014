#include "receive/pdf_output.h"

#include <cstdio>

#include "coding/bit_order.h"
#include "platform/output_file.h"

namespace kivo {
namespace {

constexpr int points_per_inch = 72;

// The coded lines as PDF reads them: the last bits padded to a byte, every
// byte with its first bit in bit 7.
std::string image_data(const PdfPage& page) {
    std::string data;
    data.reserve(page.bits.out.size() + 1);
    for (const std::uint8_t b : page.bits.out) data.push_back(static_cast<char>(bit_reverse_table[b]));
    if (page.bits.pending > 0) data.push_back(static_cast<char>(bit_reverse_table[page.bits.acc & 0xFF]));
    return data;
}

// Collects the objects of the file and where each begins.
struct PdfBuilder {
    std::string out;
    std::vector<std::size_t> offsets;  // offsets[n - 1]: object n

    void object(int number, const std::string& body) {
        if (offsets.size() < static_cast<std::size_t>(number)) offsets.resize(static_cast<std::size_t>(number));
        offsets[static_cast<std::size_t>(number - 1)] = out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    void stream(int number, const std::string& dictionary, const std::string& data) {
        object(number,
               "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream");
    }
};

void add_page(PdfBuilder& b, const PdfPage& page, int first_object) {
    const int lines_per_inch = page.fine ? nominal_fine_lines_per_inch : nominal_standard_lines_per_inch;
    const std::string width = pdf_points(scan_line_dots, nominal_dots_per_inch);
    const std::string height = pdf_points(page.lines, lines_per_inch);
    const std::string rows = std::to_string(page.lines);
    b.object(first_object, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
                               "] /Resources << /XObject << /Im0 " + std::to_string(first_object + 2) +
                               " 0 R >> >> /Contents " + std::to_string(first_object + 1) + " 0 R >>");
    b.stream(first_object + 1, "", "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q");
    // No end-of-line codes, no byte alignment, no end-of-block: the rows
    // follow one another and /Rows says where the page ends.
    b.stream(first_object + 2,
             "/Type /XObject /Subtype /Image /Width " + std::to_string(scan_line_dots) + " /Height " + rows +
                 " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K 0 "
                 "/Columns " +
                 std::to_string(scan_line_dots) + " /Rows " + rows + " /EndOfBlock false >>",
             image_data(page));
}

// A text line as a PDF string: printable ASCII, with the three bytes the
// string syntax gives a meaning escaped.
std::string pdf_string(const std::string& text) {
    std::string out = "(";
    for (const char c : text) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c >= ' ' && c <= '~' ? c : '?';
    }
    return out + ")";
}

// An A4 page (297 mm, 842 points) with the text lines from the top left,
// 12 points apart; lines past the foot of the page are not drawn.
void add_text_page(PdfBuilder& b, const PdfPage& page, int first_object) {
    constexpr int height = 842, top = 790, margin = 56, leading = 12, bottom = 40;
    const std::string width = pdf_points(scan_line_dots, nominal_dots_per_inch);
    b.object(first_object, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + std::to_string(height) +
                               "] /Resources << /Font << /F1 " + std::to_string(first_object + 2) +
                               " 0 R >> >> /Contents " + std::to_string(first_object + 1) + " 0 R >>");
    std::string content =
        "BT /F1 10 Tf " + std::to_string(leading) + " TL " + std::to_string(margin) + " " + std::to_string(top) + " Td";
    const std::size_t fit = static_cast<std::size_t>((top - bottom) / leading + 1);
    for (std::size_t i = 0; i < page.text.size() && i < fit; ++i)
        content += (i == 0 ? " " : " T* ") + pdf_string(page.text[i]) + " Tj";
    b.stream(first_object + 1, "", content + " ET");
    b.object(first_object + 2, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
}

std::string cross_reference(const PdfBuilder& b) {
    const std::string at = std::to_string(b.out.size());
    std::string xref = "xref\n0 " + std::to_string(b.offsets.size() + 1) + "\n0000000000 65535 f \n";
    char entry[24];
    for (const std::size_t offset : b.offsets) {
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        xref += entry;
    }
    return xref + "trailer\n<< /Size " + std::to_string(b.offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + at +
           "\n%%EOF\n";
}

}  // namespace

void pdf_begin_page(PdfDocument& pdf, bool fine) {
    pdf.pages.emplace_back();
    pdf.pages.back().fine = fine;
    mh_begin(pdf.pages.back().bits, nullptr);
}

void pdf_add_line(PdfDocument& pdf, const MhDecoder& decoder) {
    std::uint8_t line[scan_line_bytes];
    mh_line_dots(decoder, line);
    PdfPage& page = pdf.pages.back();
    mh_code_scan_line(page.bits, line);
    ++page.lines;
}

void pdf_add_text_page(PdfDocument& pdf, std::vector<std::string> lines) {
    pdf.pages.emplace_back();
    // An empty page still has one (empty) line, so it stays a text page.
    if (lines.empty()) lines.emplace_back();
    pdf.pages.back().text = std::move(lines);
}

void pdf_drop_page(PdfDocument& pdf) {
    if (!pdf.pages.empty()) pdf.pages.pop_back();
}

std::string pdf_points(int dots, int dots_per_inch_given) {
    const long long ten_thousandths = static_cast<long long>(dots) * points_per_inch * 10000 / dots_per_inch_given;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%04lld", ten_thousandths / 10000, ten_thousandths % 10000);
    return text;
}

std::string pdf_file_bytes(const PdfDocument& pdf) {
    PdfBuilder b;
    // The binary comment marks the file as binary for programs that guess.
    b.out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::string kids;
    const int count = static_cast<int>(pdf.pages.size());
    for (int i = 0; i < count; ++i) {
        if (i > 0) kids += ' ';
        kids += std::to_string(3 + 3 * i) + " 0 R";
    }
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
    for (int i = 0; i < count; ++i) {
        const PdfPage& page = pdf.pages[static_cast<std::size_t>(i)];
        if (page.text.empty())
            add_page(b, page, 3 + 3 * i);
        else
            add_text_page(b, page, 3 + 3 * i);
    }
    return b.out + cross_reference(b);
}

bool pdf_write(const PdfDocument& pdf, const std::string& name, std::string& error) {
    OutputFile out;
    if (!out.open(name, error)) return false;
    const std::string bytes = pdf_file_bytes(pdf);
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.file()) != bytes.size()) {
        error = "write error";
        out.discard();
        return false;
    }
    return out.commit(error);
}

}  // namespace kivo
