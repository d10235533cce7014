// Address book entries as kivod's answers tell them (JSON objects), and
// read back with every field's type and size checked.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "queue/address_book_store.h"

namespace kivo {

// {"name", "company", "number", "shared"}; the owner is the asker or nobody.
nlohmann::json book_entry_json(const BookEntry& entry);
nlohmann::json book_entries_json(const std::vector<BookEntry>& entries);
// False with `error` when `j` is no such object.
bool book_entry_from_json(const nlohmann::json& j, BookEntry& entry, std::string& error);

// A list's page as a request asks for it: "offset" (from 0, default 0) and
// "limit" (1 to max_book_page, default max_book_page), both optional
// integers. False with `error` for another type or a value out of range.
bool read_book_page(const nlohmann::json& j, std::size_t& offset, std::size_t& limit, std::string& error);

}  // namespace kivo
