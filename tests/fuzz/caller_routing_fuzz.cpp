// Any bytes as a modem's caller information line and as a received fax's
// facts against a rule: the values kept are printable and bounded, a
// pattern match ends within pattern x value steps, and a rule read from
// the same bytes either is refused or has targets.
#include <cstdint>
#include <string>
#include <string_view>

#include "receive/caller_id.h"
#include "settings/route_rules.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

bool printable_ascii(const std::string& s) {
    for (const char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// No control byte: a path or address in the rule may be UTF-8.
bool no_control(const std::string& s) {
    for (const char c : s)
        if ((c >= 0 && c < 0x20) || c == 0x7F) return false;
    return true;
}

void check_caller_id(std::string_view line) {
    CallerId id;
    take_caller_id_line(line, id);
    check(id.caller.size() <= caller_id_max && id.called.size() <= caller_id_max, "values bounded");
    check(printable_ascii(id.caller) && printable_ascii(id.called), "values printable");
}

void check_rules(std::string_view bytes) {
    // The first line as a rule, the rest as the fax's facts.
    const std::size_t end = bytes.find('\n');
    RouteRule rule;
    std::string error;
    if (parse_route_rule(bytes.substr(0, end), rule, error)) {
        check(!rule.targets.empty(), "a rule has targets");
        check(error.empty(), "no error for a rule read");
    } else {
        check(!error.empty() && no_control(error), "a refusal says why, without a control byte");
    }
    const std::string rest(end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1));
    RouteFacts facts{rest, rest, rest, rest};
    route_matches(rule.match, facts);
    route_pattern_matches(bytes.substr(0, end), rest, true);
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kivo::check_caller_id(bytes);
    kivo::check_rules(bytes);
    return 0;
}
