/*
 * Shared line handling for the settings read by whole name. for_each_setting_line splits a text
 * into trimmed lines, each made of a keyword and the rest; the finders, matchers and message
 * helpers build on it. Keywords are compared by same_setting_name in any case.
 */
#include "settings/setting_lines.h"

#include <algorithm>
#include <cctype>

namespace kivo {

namespace {

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

bool same_setting_name(std::string_view a, std::string_view b) {
    // The size check comes first, so "Max" never equals "MaxTries".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void for_each_setting_line(std::string_view text,
                           const std::function<void(std::string_view keyword, std::string_view rest)>& take) {
    // Forwards to the numbered form and drops the number.
    for_each_setting_line(text, [&](int, std::string_view keyword, std::string_view rest) { take(keyword, rest); });
}

void for_each_setting_line(std::string_view text,
                           const std::function<void(int line, std::string_view keyword, std::string_view rest)>& take) {
    // The count runs over every line, including the blank ones skipped below, so it stays the
    // line's place in the file.
    for (int number = 1; !text.empty(); ++number) {
        const std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) continue;
        const auto gap = std::find_if(line.begin(), line.end(), blank);
        const std::size_t key_length = static_cast<std::size_t>(gap - line.begin());
        // A line with no blank is all keyword, and its rest is empty.
        take(number, line.substr(0, key_length), trimmed(line.substr(key_length)));
    }
}

std::string_view value_without_comment(std::string_view rest) {
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (rest[i] == '#' && (i == 0 || blank(rest[i - 1]))) return trimmed(rest.substr(0, i));
    return rest;
}

std::string printable_setting(std::string_view value) {
    // Traced: a 70-byte value shows its first 60 bytes followed by "...".
    constexpr std::size_t longest = 60;
    std::string shown = "\"";
    for (const char c : value.substr(0, longest))
        shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return shown + (value.size() > longest ? "...\"" : "\"");
}

int setting_line_number(std::string_view text, std::string_view key) {
    int found = 0;
    for_each_setting_line(text, [&](int line, std::string_view keyword, std::string_view) {
        // Every hit overwrites the earlier one, so the last line with the key wins.
        if (same_setting_name(keyword, key)) found = line;
    });
    return found;
}

std::string setting_line_prefix(std::string_view text, std::string_view key) {
    const int line = setting_line_number(text, key);
    return line == 0 ? std::string() : "line " + std::to_string(line) + ": ";
}

}  // namespace kivo
