/*
 * Checks prepared page files against two outside decoders, and builds documents whose drawn scan
 * lines are kept for that comparison: make_document installs a DrawnPages watch, drawn_pages reads
 * it back, and expect_decodes_as_drawn compares a page file with those lines bit by bit.
 */
#include "support/page_check.h"

#include "support/fax_decode.h"

#include <gtest/gtest.h>

namespace kivo::test {

void expect_decodes_as_drawn(const std::string& path, const std::vector<std::uint8_t>& drawn) {
    const std::vector<std::uint8_t> data = read_whole_file(path);
    ASSERT_FALSE(data.empty()) << path;
    // drawn holds scan_line_dots bytes for each line, so ten lines' worth of bytes gives lines =
    // 10, and the decoded height must match.
    const int lines = static_cast<int>(drawn.size() / scan_line_dots);
    // A transmitter finds every scan-line start by the byte pair 00 80: it
    // must begin each line and the end of page, and occur nowhere else.
    int pairs = 0;
    for (std::size_t i = 0; i + 1 < data.size(); ++i) pairs += data[i] == 0x00 && data[i + 1] == 0x80;
    EXPECT_EQ(pairs, lines + 1) << path;
    // Both decoders must pass on their own; a fault seen by only one still fails the check.
    for (auto decode : {decode_with_g3topbm, decode_with_fax2tiff}) {
        const DecodeResult r = decode(data);
        ASSERT_TRUE(r.ok) << path << ": " << r.messages;
        EXPECT_EQ(r.messages, "") << path;
        ASSERT_EQ(r.image.width, scan_line_dots) << path;
        ASSERT_EQ(r.image.height, lines) << path;
        int differences = 0;
        // Pixels are compared only as black or not, so any nonzero byte counts as black on either
        // side.
        for (std::size_t i = 0; i < drawn.size(); ++i) differences += (r.image.pixels[i] != 0) != (drawn[i] != 0);
        EXPECT_EQ(differences, 0) << path;
    }
}

Document make_document(const std::string& dir, int font, const std::string& input_spec) {
    Document doc;
    doc.config = config_defaults(send_config);
    doc.config.font_size = static_cast<std::int16_t>(font);
    doc.layout = compute_page_layout(doc.config);
    doc.input.input_spec = input_spec;
    doc.input.search_base = dir;
    doc.drawn_watch = std::make_shared<DrawnPages>();
    doc.now = [] { return std::time_t{1700000000}; };
    page_store_init(doc.store);
    return doc;
}

const std::vector<std::vector<std::uint8_t>>& drawn_pages(const Document& doc) {
    // The cast is unchecked, so it holds only for a document whose drawn_watch is the DrawnPages
    // that make_document installs.
    return static_cast<const DrawnPages&>(*doc.drawn_watch).pages;
}

}  // namespace kivo::test
