// The settings that are read by their whole names (the service's, its web
// page's and its mail's), as opposed to the programs' first-letter reader:
// a line is a keyword, then the rest of the line as its value.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kivo {

// True when `a` and `b` are the same keyword, letters in any case.
bool same_setting_name(std::string_view a, std::string_view b);

// Calls `take(keyword, rest)` for each line of `text` that has a keyword;
// `rest` is what follows it, without the blanks around it.
void for_each_setting_line(std::string_view text,
                           const std::function<void(std::string_view keyword, std::string_view rest)>& take);
// The same with each line's number (from 1).
void for_each_setting_line(std::string_view text,
                           const std::function<void(int line, std::string_view keyword, std::string_view rest)>& take);

// True for a keyword that begins a comment: '#' and whatever follows it
// to the end of its line.
inline bool is_comment_word(std::string_view keyword) { return !keyword.empty() && keyword.front() == '#'; }

// The number of the last line of `text` whose keyword is `key` (any
// case); 0 when none is.
int setting_line_number(std::string_view text, std::string_view key);

// A value without a comment after it: cut before the first word that
// begins with '#', blanks before it removed. Only for settings whose
// values hold no such word (numbers, paths, one-word values).
std::string_view value_without_comment(std::string_view rest);

// `value` in quotes for a message, control characters as '?' and cut to
// 60 bytes: a file's bytes never reach a terminal raw.
std::string printable_setting(std::string_view value);

// "line N: " for a message about `key`'s value (empty when no line has it).
std::string setting_line_prefix(std::string_view text, std::string_view key);

}  // namespace kivo
