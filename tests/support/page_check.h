// Checks of prepared page files against an independent decoder.
#pragma once

#include "document/document.h"

#include <string>

namespace kivo::test {

// Decodes `path` with g3topbm and with fax2tiff and expects both to read it
// without a complaint as exactly the drawn page: 1728 dots wide, the same
// number of lines, the same black dots; and every line starting on the
// byte pair 00 80, which occurs nowhere else. Reports through gtest.
void expect_decodes_as_drawn(const std::string& path, const std::vector<std::uint8_t>& drawn);

// Every page's scan lines as they were drawn: scan_line_dots bytes a line,
// 1 = black.
class DrawnPages final : public DrawnPageWatch {
public:
    void page_begun() override { pages.emplace_back(); }
    void scan_line(const std::uint8_t* dots) override {
        pages.back().insert(pages.back().end(), dots, dots + scan_line_dots);
    }

    std::vector<std::vector<std::uint8_t>> pages;
};

// A document for one run in `dir`: kivosend's default settings with the
// given font, the title's clock fixed, drawn pages kept.
Document make_document(const std::string& dir, int font, const std::string& input_spec);

// The pages a document from make_document drew so far.
const std::vector<std::vector<std::uint8_t>>& drawn_pages(const Document& doc);

}  // namespace kivo::test
