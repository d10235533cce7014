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

// A document for one run in `dir`: kivosend's default settings with the
// given font, the title's clock fixed, drawn pages kept.
Document make_document(const std::string& dir, int font, const std::string& input_spec);

}  // namespace kivo::test
