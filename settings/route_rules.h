// The routing of received faxes in kivo.cfg: repeated lines
//
//   Route line=/dev/ttyS1 caller=0301234* -> mail:ann@example.org, folder:/srv/fax
//   Route remote=*ACME* -> print:office, command:/usr/local/bin/file-fax
//   Route * -> mail:desk@example.org
//
// Left of "->" the conditions, all of which must hold ("*" alone: any fax):
//   line=DEVICE    the port the fax came in on (its whole path or its name
//                  without the folder, "ttyS1")
//   called=NUMBER  the number dialled (DID), where the line gives it
//   caller=NUMBER  the caller's number, where the line gives it
//   remote=TEXT    the identifier the far end sent, any case
// Each value is a pattern: "*" any run of characters, "?" one. Numbers are
// compared by their digits only ("+49 30 123" is "4930123"), so spaces,
// dashes and the plus sign neither matter in the rule nor in the number.
// A condition on a number the line did not give never holds.
// Right of "->" the targets, separated by commas:
//   mail:ADDRESS   one mail with the fax's PDF to ADDRESS
//   folder:/PATH   the PDF copied into the folder, under a name kivod makes
//   print:QUEUE    the PDF printed with lp on QUEUE; "print:" the default
//   command:/PATH  the program run with the PDF's path and the fax's facts
//   webhook:URL    a signed POST of the fax's facts to URL (webhook_url.h)
// The first rule that matches a fax decides where it goes; a fax that no
// rule matches goes to MailTo as without rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct RouteMatch {
    // Patterns; an empty one is any value.
    std::string line, called, caller, remote;
};

struct RouteTarget {
    enum class Kind { mail, folder, print, command, webhook };
    Kind kind = Kind::mail;
    std::string value;  // the address, path or queue (empty queue: the default printer)
};

struct RouteRule {
    int line_no = 0;  // the line of kivo.cfg it was read from
    RouteMatch match;
    std::vector<RouteTarget> targets;
};

// The facts of one received fax that rules are matched against.
struct RouteFacts {
    std::string line, called, caller, remote;
};

// True for the routing keyword (its whole name, any case).
bool is_route_key(std::string_view keyword);

// Reads one rule (the text after the keyword). False with a one-line
// reason in `error` (no control characters of the line in it).
bool parse_route_rule(std::string_view text, RouteRule& rule, std::string& error);

// The Route lines of a kivo.cfg text, each with its line number. A line
// that is not a rule is not taken: it adds "line N: why" to `errors`.
std::vector<RouteRule> route_rules_parse(std::string_view text, std::vector<std::string>& errors);

// True when `value` matches `pattern` ("*" any run, "?" one character);
// `fold_case` compares letters in any case.
bool route_pattern_matches(std::string_view pattern, std::string_view value, bool fold_case);

// True when every condition of `match` holds for `facts`.
bool route_matches(const RouteMatch& match, const RouteFacts& facts);

// The first rule that matches `facts`; null when none does.
const RouteRule* first_matching_route(const std::vector<RouteRule>& rules, const RouteFacts& facts);

}  // namespace kivo
