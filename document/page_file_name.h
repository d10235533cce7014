// The names of the page files a text is laid out into.
#pragma once

#include <string>

#include "document/document.h"

namespace kivo {

// The page file name of page n: five characters of page_base, the number
// in three digits, "." and page_ext (LETTE001.fax).
std::string page_file_name(const InputSearch& in, int n);

}  // namespace kivo
