#include "settings/service_config.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "settings/setting_lines.h"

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
    {"MaxDials", &ServiceConfig::max_dials, 1},       {"MaxPages", &ServiceConfig::max_pages, 1},
    {"KeepReceivedDays", &ServiceConfig::keep_received_days, 0},
    {"KeepJobsDays", &ServiceConfig::keep_jobs_days, 0},
    {"BookEntriesPersonal", &ServiceConfig::book_entries_personal, 1},
    {"BookEntriesShared", &ServiceConfig::book_entries_shared, 1},
};
constexpr const char* ports_key = "FaxPorts";
// The web page's settings: one word each.
struct WordKey {
    const char* name;
    std::string ServiceConfig::*field;
};
constexpr WordKey word_keys[] = {{"WebListen", &ServiceConfig::web_listen},
                                 {"WebPassword", &ServiceConfig::web_password},
                                 {"MailGatewayUser", &ServiceConfig::mail_gateway_user}};

}  // namespace

bool is_service_key(std::string_view keyword) {
    if (same_setting_name(keyword, ports_key)) return true;
    if (std::any_of(std::begin(word_keys), std::end(word_keys),
                    [&](const WordKey& k) { return same_setting_name(keyword, k.name); }))
        return true;
    return std::any_of(std::begin(number_keys), std::end(number_keys),
                       [&](const NumberKey& k) { return same_setting_name(keyword, k.name); });
}

void service_config_parse(ServiceConfig& cfg, std::string_view text) {
    for_each_setting_line(text, [&](std::string_view key, std::string_view rest) {
        std::istringstream words{std::string(rest)};
        if (same_setting_name(key, ports_key)) {
            cfg.fax_ports.clear();
            for (std::string port; words >> port;) cfg.fax_ports.push_back(port);
            return;
        }
        std::string value;
        words >> value;
        for (const WordKey& k : word_keys)
            if (same_setting_name(key, k.name) && !value.empty()) cfg.*k.field = value;
        for (const NumberKey& k : number_keys) {
            if (!same_setting_name(key, k.name)) continue;
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc() && end == value.data() + value.size() && n >= k.minimum) cfg.*k.field = n;
        }
    });
}

}  // namespace kivo
