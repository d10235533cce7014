// kivoq's address book commands: the words after "kivoq book" read as a
// request to kivod, and its list of entries as the lines kivoq prints.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/messages.h"

namespace kivo {

// list | add [--shared] NAME NUMBER [--company COMPANY] | remove [--shared] NAME;
// nullopt when the words are none of these, with what is wrong in `error`
// when given (one line naming the word: "\"Harbour Ltd\" is one word too
// many: a company goes with --company").
std::optional<Request> book_request(const std::vector<std::string>& words, std::string* error = nullptr);

// One line per entry of a book_list answer (one page of the list):
// "personal" or "shared", the name, the number and the company, a tab
// between, printable only; `total` the entries in all. False when the
// answer is not understood.
bool book_list_lines(const nlohmann::json& answer, std::vector<std::string>& lines, std::size_t& total);

}  // namespace kivo
