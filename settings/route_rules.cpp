/*
 * Parses Route lines into rules and matches the facts of a received fax against them.
 * route_rules_parse walks the text line by line and hands each Route line's rest to
 * parse_route_rule. That function splits the rest at the first "->" into blank-separated
 * conditions (parse_condition) and comma-separated targets (parse_target). Number conditions are
 * stored already reduced to digits and wildcards, so route_matches only has to reduce the fax's
 * numbers the same way before route_pattern_matches compares them. first_matching_route tries the
 * rules in the order they were read, and the first hit wins.
 */
#include "settings/route_rules.h"

#include <algorithm>
#include <cctype>

#include "settings/setting_lines.h"
#include "settings/webhook_url.h"

namespace kivo {

namespace {

constexpr const char* route_key = "Route";
constexpr std::string_view arrow = "->";

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Bytes below 0x20 and DEL count, the tab among them, so any tab left inside a rule's text makes
// it refused.
bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A number as rules compare it: its digits, and in a pattern the wildcards.
std::string number_form(std::string_view s, bool pattern) {
    // Traced: "+49 30 123*" as a pattern gives "4930123*"; as a fax's number the star is dropped
    // too, giving "4930123".
    std::string out;
    for (const char c : s)
        if (std::isdigit(static_cast<unsigned char>(c)) != 0 || (pattern && (c == '*' || c == '?'))) out += c;
    return out;
}

// The conditions left of the arrow, by name.
struct Condition {
    const char* name;
    std::string RouteMatch::*field;
    // True when the value goes through number_form, so "caller=030-123" is stored as "030123".
    bool number;
};
constexpr Condition conditions[] = {
    {"line", &RouteMatch::line, false},
    {"called", &RouteMatch::called, true},
    {"caller", &RouteMatch::caller, true},
    {"remote", &RouteMatch::remote, false},
};

bool parse_condition(std::string_view word, RouteMatch& match, std::string& error) {
    // A lone star sets nothing, and an all-empty RouteMatch holds for every fax. It may also stand
    // beside other conditions, where it adds nothing.
    if (word == "*") return true;
    const std::size_t eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    const auto c = std::find_if(std::begin(conditions), std::end(conditions),
                                [&](const Condition& k) { return same_setting_name(name, k.name); });
    // A word with no '=' lands here, and so does an unknown name; the name part is compared in any
    // case.
    if (eq == std::string_view::npos || c == std::end(conditions)) {
        error = "\"" + std::string(word) + "\" is not a condition (line=, called=, caller=, remote= or *)";
        return false;
    }
    const std::string_view value = word.substr(eq + 1);
    std::string& field = match.*(c->field);
    // An empty value is refused below, so a field that was set is never empty: a non-empty one
    // means this name already came earlier in the rule.
    if (!field.empty()) {
        error = std::string(c->name) + "= is given twice";
        return false;
    }
    field = c->number ? number_form(value, true) : std::string(value);
    // "called=+--" keeps no digits and is refused, and so is "line=" with nothing after it; this
    // keeps the twice-check above sound.
    if (field.empty()) {
        error = std::string(c->name) + "= has no " + (c->number ? "digits" : "value");
        return false;
    }
    return true;
}

// A printer queue's name as lp takes it: no option, no blank.
bool queue_name(std::string_view s) {
    // An empty name stands for the default printer. A leading '-' is refused because lp would take
    // it as an option.
    return s.empty() || (s.front() != '-' && std::all_of(s.begin(), s.end(), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' ||
                                    c == '.' || c == '@';
                         }));
}

bool parse_target(std::string_view item, RouteTarget& target, std::string& error) {
    struct Kind {
        const char* name;
        RouteTarget::Kind kind;
    };
    constexpr Kind kinds[] = {{"mail", RouteTarget::Kind::mail},
                              {"folder", RouteTarget::Kind::folder},
                              {"print", RouteTarget::Kind::print},
                              {"command", RouteTarget::Kind::command},
                              {"webhook", RouteTarget::Kind::webhook}};
    const std::size_t colon = item.find(':');
    const std::string_view name = item.substr(0, colon);
    const auto k = std::find_if(std::begin(kinds), std::end(kinds),
                                [&](const Kind& x) { return same_setting_name(name, x.name); });
    // Covers both an item with no colon and an unknown kind; the kind name matches in any case.
    if (colon == std::string_view::npos || k == std::end(kinds)) {
        error = "\"" + std::string(item) + "\" is not a target (mail:, folder:, print:, command: or webhook:)";
        return false;
    }
    target.kind = k->kind;
    // Blanks after the colon do not count; a value with blanks inside it is judged per kind below.
    target.value = std::string(trimmed(item.substr(colon + 1)));
    const std::string& v = target.value;
    switch (target.kind) {
    case RouteTarget::Kind::mail:
        if (v.empty() || std::any_of(v.begin(), v.end(), blank)) error = "mail: needs one address";
        break;
    case RouteTarget::Kind::folder:
    case RouteTarget::Kind::command:
        if (v.empty() || v.front() != '/') error = std::string(k->name) + ": needs a full path (beginning with /)";
        break;
    case RouteTarget::Kind::print:
        if (!queue_name(v)) error = "print:" + v + " is not a printer's name";
        break;
    case RouteTarget::Kind::webhook: {
        // The parsed URL is only a check; the target keeps the text as written.
        WebhookUrl url;
        std::string why;
        if (!parse_webhook_url(v, url, why)) error = "webhook: " + why;
        break;
    }
    }
    // Each case sets `error` only on a bad value, so an empty error means the target is taken.
    return error.empty();
}

}  // namespace

bool is_route_key(std::string_view keyword) { return same_setting_name(keyword, route_key); }

bool parse_route_rule(std::string_view text, RouteRule& rule, std::string& error) {
    // Reset first, so a reused rule carries nothing from an earlier parse, not even after a
    // failure.
    rule.match = RouteMatch{};
    rule.targets.clear();
    // Control characters are refused before anything else, so later messages that quote a word
    // never carry them.
    if (has_control(text)) {
        error = "a control character in the rule";
        return false;
    }
    // Only the first "->" splits the rule; any later one stays part of the targets.
    const std::size_t at = text.find(arrow);
    if (at == std::string_view::npos) {
        error = "no \"->\" between the conditions and the targets";
        return false;
    }
    const std::string_view left = trimmed(text.substr(0, at));
    if (left.empty()) {
        error = "no condition before \"->\" (\"*\" for every fax)";
        return false;
    }
    // Each blank-separated word must be a condition; the first bad one ends the rule with its
    // reason.
    for (std::string_view rest = left; !rest.empty();) {
        const auto gap = std::find_if(rest.begin(), rest.end(), blank);
        const std::string_view word = rest.substr(0, static_cast<std::size_t>(gap - rest.begin()));
        if (!parse_condition(word, rule.match, error)) return false;
        rest = trimmed(rest.substr(word.size()));
    }
    std::string_view right = text.substr(at + arrow.size());
    while (true) {
        const std::size_t comma = right.find(',');
        const std::string_view item = trimmed(right.substr(0, comma));
        if (item.empty()) {
            // Traced: "* ->" has no comma and no targets, so it gives "no target"; "* ->
            // folder:/x," reaches an empty item after the comma, so it gives "an empty target
            // between commas".
            error = rule.targets.empty() && comma == std::string_view::npos ? "no target after \"->\""
                                                                            : "an empty target between commas";
            return false;
        }
        RouteTarget target;
        if (!parse_target(item, target, error)) return false;
        rule.targets.push_back(std::move(target));
        if (comma == std::string_view::npos) break;
        right = right.substr(comma + 1);
    }
    return true;
}

std::vector<RouteRule> route_rules_parse(std::string_view text, std::vector<std::string>& errors) {
    std::vector<RouteRule> rules;
    // Every line counts, blank ones too, so line_no is the file's own line number. Each single
    // line goes to for_each_setting_line, which skips it when it is empty.
    int line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        for_each_setting_line(line, [&](std::string_view key, std::string_view rest) {
            if (!is_route_key(key)) return;
            RouteRule rule;
            std::string error;
            if (parse_route_rule(rest, rule, error)) {
                rule.line_no = line_no;
                rules.push_back(std::move(rule));
            } else {
                errors.push_back("line " + std::to_string(line_no) + ": Route: " + error);
            }
        });
    }
    return rules;
}

// "?" is looked at only on the pattern side, so a '?' in the value is an ordinary character. An
// empty pattern matches only an empty value.
bool route_pattern_matches(std::string_view pattern, std::string_view value, bool fold_case) {
    const auto same = [fold_case](char p, char v) {
        if (p == '?') return true;
        if (!fold_case) return p == v;
        return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(v));
    };
    // One pass, going back only to the last star: at most pattern x value
    // steps, however long either is.
    std::size_t p = 0, v = 0, star = std::string_view::npos, resume = 0;
    while (v < value.size()) {
        // A star first matches nothing; the spot where this try began is kept in resume for going
        // back.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = v;
        } else if (p < pattern.size() && same(pattern[p], value[v])) {
            ++p;
            ++v;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character. Traced with "03*5" against
            // "03125": the star stands for nothing, then "1", then "12", and then '5' meets '5'.
            p = star + 1;
            v = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool route_matches(const RouteMatch& match, const RouteFacts& facts) {
    if (!match.line.empty()) {
        const std::size_t slash = facts.line.rfind('/');
        const std::string_view name =
            slash == std::string::npos ? std::string_view(facts.line) : std::string_view(facts.line).substr(slash + 1);
        // A line pattern holds when it matches either the whole device path or the name after the
        // last slash. A fax with no line never matches it.
        if (facts.line.empty() ||
            (!route_pattern_matches(match.line, facts.line, false) && !route_pattern_matches(match.line, name, false)))
            return false;
    }
    for (const auto& [pattern, number] : {std::pair{&match.called, &facts.called}, {&match.caller, &facts.caller}}) {
        if (pattern->empty()) continue;
        const std::string digits = number_form(*number, false);
        // The fax's number is reduced to digits. If none are left, as with an empty caller, the
        // condition fails even for "*".
        if (digits.empty() || !route_pattern_matches(*pattern, digits, false)) return false;
    }
    // Remote is compared in any case; "*" matches even an empty identifier.
    return match.remote.empty() || route_pattern_matches(match.remote, facts.remote, true);
}

const RouteRule* first_matching_route(const std::vector<RouteRule>& rules, const RouteFacts& facts) {
    const auto it =
        std::find_if(rules.begin(), rules.end(), [&](const RouteRule& r) { return route_matches(r.match, facts); });
    // The pointer points into `rules` and stays valid only while that vector is left unchanged.
    return it == rules.end() ? nullptr : &*it;
}

}  // namespace kivo
