// The address book list's ?offset= and ?limit= as the browser sends them.
#pragma once

#include <cstddef>
#include <string>

namespace kivo {

// Each optional (nullptr when absent), read as numbers: an offset from 0
// (to 1,000,000,000), a limit from 1 (more than max_book_page is taken as
// max_book_page; none: max_book_page). False with a one-line `error`
// when either is not a number of decimal digits in range.
bool read_book_query(const std::string* offset, const std::string* limit, std::size_t& from, std::size_t& most,
                     std::string& error);

}  // namespace kivo
