// The settings that are read by their whole names (the service's, its web
// page's and its mail's), as opposed to the programs' first-letter reader:
// a line is a keyword, then the rest of the line as its value.
#pragma once

#include <functional>
#include <string_view>

namespace kivo {

// True when `a` and `b` are the same keyword, letters in any case.
bool same_setting_name(std::string_view a, std::string_view b);

// Calls `take(keyword, rest)` for each line of `text` that has a keyword;
// `rest` is what follows it, without the blanks around it.
void for_each_setting_line(std::string_view text,
                           const std::function<void(std::string_view keyword, std::string_view rest)>& take);

}  // namespace kivo
