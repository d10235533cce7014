/*
 * Reads the service's whole-name settings into a ServiceConfig. service_config_parse passes every
 * line of the text through for_each_setting_line and drops those that is_service_key does not
 * know. It then cuts a trailing comment and handles FaxPorts as a list of paths, each WordKey
 * setting as one word and each NumberKey setting as a whole number with a lower bound. A bad value
 * is reported and leaves its field as it was; a later good line for the same key overwrites an
 * earlier one.
 */
#include "settings/service_config.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <vector>

#include "settings/setting_lines.h"

namespace kivo {

namespace {

// The numeric settings: name, field, and the smallest value taken (a
// smaller one would retry at once for ever or never send at all).
struct NumberKey {
    const char* name;
    int ServiceConfig::*field;
    // Traced: MaxTries 0 is refused, while RetryBusy 0 is taken.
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
                                 {"MetricsListen", &ServiceConfig::metrics_listen},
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

void service_config_parse(ServiceConfig& cfg, std::string_view text, std::vector<std::string>* errors) {
    for_each_setting_line(text, [&](int line, std::string_view key, std::string_view rest) {
        if (!is_service_key(key)) return;
        rest = value_without_comment(rest);
        const auto refuse = [&](const std::string& why) {
            if (errors != nullptr)
                errors->push_back("line " + std::to_string(line) + ": " + std::string(key) + ": " + why);
        };
        std::istringstream words{std::string(rest)};
        if (same_setting_name(key, ports_key)) {
            std::vector<std::string> ports;
            // The list is replaced whole, and only when every word is a path. The first word that
            // is not a path refuses the line and keeps the old list. An empty value gives an empty
            // list.
            for (std::string port; words >> port;) {
                // A device is named by its path; anything else would be
                // served as a port that never works.
                if (port.front() != '/') return refuse(printable_setting(port) + " is not a device's path");
                ports.push_back(port);
            }
            cfg.fax_ports = ports;
            return;
        }
        std::string value, more;
        words >> value >> more;
        for (const WordKey& k : word_keys) {
            if (!same_setting_name(key, k.name)) continue;
            // "WebListen a b" is refused. An empty value is no error but leaves the default in
            // place.
            if (!more.empty()) return refuse("takes one word, not " + printable_setting(std::string(rest)));
            if (!value.empty()) cfg.*k.field = value;
        }
        for (const NumberKey& k : number_keys) {
            if (!same_setting_name(key, k.name)) continue;
            int n = 0;
            // from_chars takes neither a '+' nor blanks. "30days" stops early and fails the end
            // check, an overflow sets ec, and "-1" parses but falls below every minimum.
            const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
            if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || n < k.minimum)
                return refuse(printable_setting(std::string(rest)) + " is not a whole number of " +
                              std::to_string(k.minimum) + " or more");
            cfg.*k.field = n;
        }
    });
}

}  // namespace kivo
