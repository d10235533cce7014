// Any bytes as a cover page's field values (from kivoq, a browser's form
// or a mail) and as its template: the filled page holds only printable
// UTF-8 and line ends, within its columns and lines, every value within
// its length, and a value is never read as a field.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "document/cover_page.h"
#include "service/cover_options.h"
#include "tests/fuzz/fuzz_check.h"
#include "web/cover_form.h"

namespace kivo {
namespace {

// Valid UTF-8 with no control character but the line end.
bool printable_utf8(const std::string& s) {
    // Reads one UTF-8 sequence at a time, with the lead byte giving its length. For example "é" is
    // C3 A9: C3 & E0 is C0, so n is 2, and A9 & C0 is 80, a continuation byte. A stray
    // continuation byte, or a lead byte of F8 or above, gives n of 0 and fails.
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
            ++i;
            continue;
        }
        const std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A sequence cut off by the end of the string fails here.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// The same bytes are cleaned twice: once as a one-line field, which must hold no '\n', and once as
// comments, which may keep line ends.
void check_values(const std::string& bytes) {
    const std::string one = cover_value(bytes, cover_field_max, false);
    check(one.size() <= cover_field_max, "a value within its length");
    check(printable_utf8(one) && one.find('\n') == std::string::npos, "a value on one line, printable");
    const std::string lines = cover_value(bytes, cover_comments_max, true);
    check(lines.size() <= cover_comments_max && printable_utf8(lines), "comments within their length, printable");
}

// Every field and fact gets the same hostile value, so whatever field the template names is filled
// with it.
void check_page(const std::string& template_text, const std::string& value) {
    const CoverFields fields{value, value, value, value, value};
    const CoverFacts facts{value, value, 7};
    const std::string page = fit_cover_page(fill_cover_template(template_text, fields, facts), 40, 20);
    check(printable_utf8(page), "the page printable");
    std::size_t lines = 0, column = 0;
    // Columns count code points: continuation bytes (10xxxxxx) do not move the column, so "é"
    // takes one column of the 40. Lines count the '\n' bytes.
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (page[i] == '\n') {
            ++lines;
            column = 0;
        } else if ((static_cast<unsigned char>(page[i]) & 0xC0) != 0x80) {
            check(++column <= 40, "no line wider than its columns");
        }
    }
    check(lines <= 20, "no more lines than the page");
    // A template with no '{' can name no field and must come back byte for byte.
    if (template_text.find('{') == std::string::npos)
        check(fill_cover_template(template_text, fields, facts) == template_text, "no field: nothing filled");
    // A value that looks like a field is not expanded again: filling "{to}" with to = "{to}" must
    // give "{to}" and nothing more.
    const std::string marked = "{to}";
    check(fill_cover_template(marked, CoverFields{marked, "", "", "", ""}, facts) == marked, "a value stays literal");
}

void check_form(std::string_view bytes) {
    CoverOptions cover;
    std::string error;
    const auto field = [&](const char* name) {
        // Each field name hashes to an offset into the input, taken modulo size + 1 so that it can
        // equal the size and give an empty value. Each field therefore gets its own suffix of the
        // same bytes, the same one on every call within a run.
        const std::size_t at = std::hash<std::string>{}(name) % (bytes.size() + 1);
        return std::string(bytes.substr(at));
    };
    // Only some fields are checked: the lengths of to and comments, and whether company and
    // comments are printable.
    if (read_cover_form(field, cover, error)) {
        check(cover.fields.to.size() <= cover_field_max && cover.fields.comments.size() <= cover_comments_max,
              "form values within their lengths");
        check(printable_utf8(cover.fields.company) && printable_utf8(cover.fields.comments), "form values printable");
    } else {
        check(!error.empty(), "a refusal says why");
    }
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The first half is the template and the rest is the value; for example 9 bytes give a 4-byte
    // template and a 5-byte value.
    const std::size_t half = size / 2;
    kivo::check_values(bytes);
    kivo::check_page(bytes.substr(0, half), bytes.substr(half));
    kivo::check_form(bytes);
    return 0;
}
