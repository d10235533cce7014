/*
 * Turns a job's CUPS options into PrintOptions through one table that maps the lp name and the
 * printer-description name of each option to its field and its byte limit. Each value is checked:
 * no option may be given twice, the limit must hold, control bytes are refused, the text must be
 * UTF-8, and only cover text may start with '-'. The cover fields are then put in table order.
 * kivoq_send_words builds the argument list from the result, and printable_line cuts kivoq's
 * output down for CUPS.
 */
#include "print/print_options.h"

#include <cstdint>
#include <utility>

#include "document/cover_page.h"
#include "platform/utf8.h"

namespace kivo {

namespace {

enum class Field { number, send_at, cover };

// Each option by its lp name and its printer-description name; the cover
// fields carry kivoq send's option and its limit (cover_page.h).
struct OptionName {
    const char* lp_name;
    const char* ppd_name;
    Field field;
    const char* kivoq_option;  // cover fields only
    // Compared with the value's size after dialog_value has taken off "Custom.", so it counts
    // bytes, not characters.
    std::size_t max;           // bytes
};

// clang-format off
constexpr OptionName option_names[] = {
    {"fax-number",    "FaxNumber",    Field::number,  nullptr,       64},
    {"fax-send-time", "FaxSendTime",  Field::send_at, nullptr,       32},
    {"fax-to",        "FaxTo",        Field::cover,   "--to",        cover_field_max},
    {"fax-company",   "FaxCompany",   Field::cover,   "--company",   cover_field_max},
    {"fax-from",      "FaxFrom",      Field::cover,   "--from",      cover_field_max},
    {"fax-regarding", "FaxRegarding", Field::cover,   "--regarding", cover_field_max},
    {"fax-comment",   "FaxComment",   Field::cover,   "--comment",   cover_field_max},
};
// clang-format on

const OptionName* option_named(const std::string& name) {
    // Both spellings lead to the same entry, so "fax-number" and "FaxNumber" count as one option.
    for (const OptionName& o : option_names)
        if (name == o.lp_name || name == o.ppd_name) return &o;
    return nullptr;
}

bool has_control(const std::string& value) {
    // Only bytes below 0x20 and DEL are caught here; bytes from 0x80 up are left for the UTF-8
    // check.
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

bool valid_utf8(const std::string& value) {
    Utf8Check check;
    check.feed(value);
    // valid() is also false when the text ends partway through a multi-byte character.
    return check.valid();
}

// A print dialog gives a custom text as "Custom.TEXT"; the choice "None"
// of the description's default is no value.
std::string dialog_value(const std::string& value) {
    if (value == "None") return {};
    // rfind with position 0 tests only the prefix; 7 is the length of "Custom.", so
    // "Custom.030123" gives "030123".
    if (value.rfind("Custom.", 0) == 0) return value.substr(7);
    return value;
}

}  // namespace

bool read_print_options(const std::vector<std::pair<std::string, std::string>>& options, PrintOptions& out,
                        std::string& error) {
    // Cleared first, so nothing from an earlier call survives a failed or partial read.
    out = PrintOptions{};
    std::vector<std::string> seen;
    for (const auto& [name, raw] : options) {
        const OptionName* o = option_named(name);
        if (o == nullptr) continue;
        const std::string value = dialog_value(raw);
        // Empty values, "None" among them, are skipped before the duplicate test, so an empty
        // FaxNumber beside a set fax-number is not a repeat.
        if (value.empty()) continue;
        // seen holds lp names, so fax-number and FaxNumber both given with values count as the
        // option given twice.
        for (const std::string& s : seen)
            if (s == o->lp_name) {
                error = std::string("the option ") + o->lp_name + " is given twice";
                return false;
            }
        seen.emplace_back(o->lp_name);
        if (value.size() > o->max) {
            error = std::string("the option ") + o->lp_name + " takes at most " + std::to_string(o->max) + " bytes";
            return false;
        }
        if (has_control(value) || !valid_utf8(value)) {
            error = std::string("the option ") + o->lp_name + " holds a control character or no UTF-8 text";
            return false;
        }
        // kivoq would read a word starting with '-' as an option.
        if (o->field != Field::cover && value[0] == '-') {
            error = std::string("the option ") + o->lp_name + " may not start with '-'";
            return false;
        }
        switch (o->field) {
        case Field::number: out.number = value; break;
        case Field::send_at: out.send_at = value; break;
        case Field::cover: out.cover.emplace_back(o->kivoq_option, value); break;
        }
    }
    // The cover's fields in the table's order, whatever order CUPS gave.
    std::vector<std::pair<std::string, std::string>> cover;
    // Goes over the table and picks out matching fields: if CUPS gave fax-comment before fax-to,
    // the result holds --to first, then --comment.
    for (const OptionName& o : option_names)
        for (const auto& field : out.cover)
            if (o.kivoq_option != nullptr && field.first == o.kivoq_option) cover.push_back(field);
    out.cover = std::move(cover);
    // The missing number is checked only after every given value has passed its own checks.
    if (out.number.empty()) {
        error = "no fax number: print with -o fax-number=NUMBER (or an address book name)";
        return false;
    }
    return true;
}

// For example, send_at "12:00", cover {"--to","X"}, number "123" and file "/dev/fd/3" give -a,
// 12:00, --to=X, --, /dev/fd/3, 123.
std::vector<std::string> kivoq_send_words(const PrintOptions& options, const std::string& file) {
    std::vector<std::string> words;
    if (!options.send_at.empty()) {
        words.emplace_back("-a");
        words.push_back(options.send_at);
    }
    // Joined to its option (--to=VALUE), a cover value is that option's
    // whatever it starts with.
    for (const auto& [option, value] : options.cover) words.push_back(option + "=" + value);
    // After "--", kivoq reads the file and the number as operands whatever they start with.
    words.emplace_back("--");
    words.push_back(file);
    words.push_back(options.number);
    return words;
}

std::string printable_line(const std::string& text, std::size_t limit) {
    std::string out;
    for (const char c : text) {
        // Each input byte adds exactly one output byte, so the text is cut after `limit` input
        // bytes.
        if (out.size() >= limit) break;
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || byte >= 0x80) {
            out += '?';
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace kivo
