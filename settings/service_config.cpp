#include "settings/service_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace kivo {

namespace {

// The numeric settings: name, field, and the smallest value taken (a
// smaller one would retry at once for ever or never send at all).
struct NumberKey {
    const char* name;
    int ServiceConfig::*field;
    int minimum;
};

constexpr NumberKey number_keys[] = {
    {"RetryBusy", &ServiceConfig::retry_busy, 0},     {"RetryNoAnswer", &ServiceConfig::retry_no_answer, 0},
    {"RetryFailed", &ServiceConfig::retry_failed, 0}, {"MaxTries", &ServiceConfig::max_tries, 1},
    {"MaxDials", &ServiceConfig::max_dials, 1},
};
constexpr const char* ports_key = "FaxPorts";
// The web page's settings: one word each.
struct WordKey {
    const char* name;
    std::string ServiceConfig::*field;
};
constexpr WordKey word_keys[] = {{"WebListen", &ServiceConfig::web_listen},
                                 {"WebPassword", &ServiceConfig::web_password}};

// Settings whose value is the rest of the line.
struct TextKey {
    const char* name;
    std::string ServiceConfig::*field;
};
constexpr TextKey text_keys[] = {
    {"MailTo", &ServiceConfig::mail_to},
    {"MailFrom", &ServiceConfig::mail_from},
    {"MailCommand", &ServiceConfig::mail_command},
};

std::string rest_of_line(std::istringstream& words) {
    std::string rest;
    std::getline(words, rest);
    const std::size_t first = rest.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    const std::size_t last = rest.find_last_not_of(" \t\r");
    return rest.substr(first, last - first + 1);
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool is_service_key(std::string_view keyword) {
    if (same_name(keyword, ports_key)) return true;
    if (std::any_of(std::begin(word_keys), std::end(word_keys),
                    [&](const WordKey& k) { return same_name(keyword, k.name); }))
        return true;
    if (std::any_of(std::begin(text_keys), std::end(text_keys),
                    [&](const TextKey& k) { return same_name(keyword, k.name); }))
        return true;
    return std::any_of(std::begin(number_keys), std::end(number_keys),
                       [&](const NumberKey& k) { return same_name(keyword, k.name); });
}

void service_config_parse(ServiceConfig& cfg, std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        if (same_name(key, ports_key)) {
            cfg.fax_ports.clear();
            for (std::string port; words >> port;) cfg.fax_ports.push_back(port);
            continue;
        }
        const TextKey* text = std::find_if(std::begin(text_keys), std::end(text_keys),
                                           [&](const TextKey& k) { return same_name(key, k.name); });
        if (text != std::end(text_keys)) {
            cfg.*text->field = rest_of_line(words);
            continue;
        }
        std::string value;
        words >> value;
        for (const WordKey& k : word_keys)
            if (same_name(key, k.name) && !value.empty()) cfg.*k.field = value;
        for (const NumberKey& k : number_keys) {
            if (!same_name(key, k.name)) continue;
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && end == value.data() + value.size() && n >= k.minimum) cfg.*k.field = n;
        }
    }
}

}  // namespace kivo
