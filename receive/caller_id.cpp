#include "receive/caller_id.h"

#include <algorithm>
#include <cctype>

namespace kivo {

namespace {

struct Tag {
    const char* name;
    std::string CallerId::*field;
};
constexpr Tag tags[] = {
    {"NMBR", &CallerId::caller},
    {"DDI", &CallerId::called},
    {"NDID", &CallerId::called},
    {"DID", &CallerId::called},
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

bool take_caller_id_line(std::string_view line, CallerId& id) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = trimmed(line.substr(0, eq));
    const auto tag = std::find_if(std::begin(tags), std::end(tags), [&](const Tag& t) { return name == t.name; });
    if (tag == std::end(tags)) return false;
    std::string value;
    for (const char c : trimmed(line.substr(eq + 1)))
        if (c >= 0x20 && c < 0x7F && value.size() < caller_id_max) value += c;
    id.*(tag->field) = value;
    return true;
}

}  // namespace kivo
