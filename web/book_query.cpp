/*
 * Turns the address book list's optional offset and limit strings into numbers. Absent values get
 * defaults (0 and max_book_page), and a limit above max_book_page is lowered to it. The outputs
 * are written only when both values pass.
 */
#include "web/book_query.h"

#include <algorithm>

#include "service/address_book.h"

namespace kivo {

namespace {

// Decimal digits only, at most nine of them.
bool read_count(const std::string& text, std::size_t& value) {
    // Nine digits at most keep the value below 1,000,000,000, so the sum cannot overflow. A sign,
    // a space or an empty string is refused.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = 0;
    for (const char c : text) value = value * 10 + static_cast<std::size_t>(c - '0');
    return true;
}

}  // namespace

bool read_book_query(const std::string* offset, const std::string* limit, std::size_t& from, std::size_t& most,
                     std::string& error) {
    std::size_t o = 0, l = max_book_page;
    if (offset != nullptr && (!read_count(*offset, o) || o > 1'000'000'000)) {
        error = "offset must be a number from 0";
        return false;
    }
    if (limit != nullptr && (!read_count(*limit, l) || l == 0)) {
        error = "limit must be a number from 1";
        return false;
    }
    from = o;
    // The caller gets the lowered limit, so a request for more than max_book_page asks kivod for
    // max_book_page entries.
    most = std::min(l, max_book_page);
    return true;
}

}  // namespace kivo
