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
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void for_each_setting_line(std::string_view text,
                           const std::function<void(std::string_view keyword, std::string_view rest)>& take) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) continue;
        const auto gap = std::find_if(line.begin(), line.end(), blank);
        const std::size_t key_length = static_cast<std::size_t>(gap - line.begin());
        take(line.substr(0, key_length), trimmed(line.substr(key_length)));
    }
}

}  // namespace kivo
