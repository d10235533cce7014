#include "settings/mail_config.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace kivo {

namespace {

// The string settings by name; MailAllow is a list and read apart.
struct TextKey {
    const char* name;
    std::string MailConfig::*field;
};

constexpr TextKey text_keys[] = {
    {"MailUser", &MailConfig::user},
    {"MailTo", &MailConfig::to},
    {"MailFrom", &MailConfig::from},
    {"MailCommand", &MailConfig::command},
};
constexpr const char* allow_key = "MailAllow";

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(std::string_view s) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

bool is_mail_key(std::string_view keyword) {
    if (same_name(keyword, allow_key)) return true;
    return std::any_of(std::begin(text_keys), std::end(text_keys),
                       [&](const TextKey& k) { return same_name(keyword, k.name); });
}

void mail_config_parse(MailConfig& cfg, std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        std::string rest;
        std::getline(words, rest);
        if (same_name(key, allow_key)) {
            std::replace(rest.begin(), rest.end(), ',', ' ');
            std::istringstream entries(rest);
            for (std::string entry; entries >> entry;) cfg.allow.push_back(entry);
            continue;
        }
        for (const TextKey& k : text_keys)
            if (same_name(key, k.name)) cfg.*k.field = trimmed(rest);
    }
}

}  // namespace kivo
