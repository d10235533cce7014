/*
 * Builds a page file's name from page_base, the zero-padded page number and page_ext.
 */
#include "document/page_file_name.h"

#include <cstdio>

#include "platform/utf8.h"

namespace kivo {

std::string page_file_name(const InputSearch& in, int n) {
    char number[16];
    // Page 7 gives "007"; page 1000 keeps all four digits.
    std::snprintf(number, sizeof number, "%03d", n);
    return cut_characters(in.page_base, 5) + number + "." + in.page_ext;
}

}  // namespace kivo
