/*
 * Converts address book entries to and from JSON objects and reads a list request's offset and
 * limit, checking each field with the shared field readers. A read fills a local value and hands
 * it out only once every field has passed.
 */
#include "service/address_book_json.h"

#include "service/address_book.h"
#include "service/json_fields.h"
#include "service/messages.h"

namespace kivo {

using nlohmann::json;

bool read_book_page(const json& j, std::size_t& offset, std::size_t& limit, std::string& error) {
    // The values kept when a field is absent: offset 0 and a full page of max_book_page entries.
    std::int64_t from = 0, most = static_cast<std::int64_t>(max_book_page);
    // An offset past any book's end is still a number of entries.
    if (!read_int_field(j, "offset", 0, 1'000'000'000, false, from, error) ||
        !read_int_field(j, "limit", 1, static_cast<std::int64_t>(max_book_page), false, most, error))
        return false;
    offset = static_cast<std::size_t>(from);
    limit = static_cast<std::size_t>(most);
    return true;
}

json book_entry_json(const BookEntry& e) {
    return json{{"name", e.name}, {"company", e.company}, {"number", e.number}, {"shared", e.shared}};
}

json book_entries_json(const std::vector<BookEntry>& entries) {
    json list = json::array();
    for (const BookEntry& e : entries) list.push_back(book_entry_json(e));
    return list;
}

bool book_entry_from_json(const json& j, BookEntry& entry, std::string& error) {
    BookEntry e;
    if (!j.is_object()) {
        error = "an entry is not a JSON object";
        return false;
    }
    // Name and number are required and company optional; the byte caps match what the address book
    // rules accept.
    if (!read_string_field(j, "name", max_book_text_bytes, true, e.name, error) ||
        !read_string_field(j, "company", max_book_text_bytes, false, e.company, error) ||
        !read_string_field(j, "number", max_number_length, true, e.number, error) ||
        !read_bool_field(j, "shared", false, e.shared, error))
        return false;
    // Reached only after all four fields were read, so a failed read leaves the caller's `entry`
    // as it was.
    entry = std::move(e);
    return true;
}

}  // namespace kivo
