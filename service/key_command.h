// kivoq's API key commands: the words after "kivoq key" read as a request
// to kivod, and its answers as the lines kivoq prints.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/messages.h"

namespace kivo {

// create [--scope LIST] [--name TEXT] | list | revoke ID; nullopt when the
// words are none of these, with what is wrong in `error` (one line naming
// the word). A key made without --scope opens send and jobs.
std::optional<Request> key_request(const std::vector<std::string>& words, std::string& error);

// One line per key of a key_list answer: its id, scope, when it was made
// and its name, a tab between, printable only. False when the answer is
// not understood.
bool key_list_lines(const nlohmann::json& answer, std::vector<std::string>& lines);

}  // namespace kivo
