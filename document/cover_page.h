// A fax's cover page: a text template whose fields ({to}, {company},
// {from}, {regarding}, {comments}, {pages}, {date}, {fax}) are filled from
// what the sender gave, then laid out to fit the one page it becomes. The
// values are outside input: only printable characters, each field cut to a
// length, and never read as template text (a "{to}" in a value stays as
// written).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kivo {

// The longest value of one field and of the comments, in bytes.
inline constexpr std::size_t cover_field_max = 200;
inline constexpr std::size_t cover_comments_max = 2000;
// The longest template read from the settings folder.
inline constexpr std::size_t cover_template_max = 16 * 1024;
// The template's name beside kivo.cfg.
inline constexpr const char* cover_template_name = "cover.txt";

// What the sender gives for the page.
struct CoverFields {
    std::string to;
    std::string company;
    std::string from;
    std::string regarding;
    std::string comments;
};

// The fields the fax itself gives.
struct CoverFacts {
    std::string fax;   // the number dialled
    std::string date;  // when it was submitted, as shown
    int pages = 0;     // of the whole fax, the cover included
};

// A value made safe to print: valid UTF-8 of printable characters (every
// other byte or control becomes a space, a line end too unless
// `keep_lines`), at most `max` bytes, cut at a character's boundary.
std::string cover_value(const std::string& value, std::size_t max, bool keep_lines);

// The template with each known field replaced by its value; an unknown
// "{name}" and a lone brace stay as they are. Values are inserted once,
// never scanned for fields.
std::string fill_cover_template(const std::string& template_text, const CoverFields& fields, const CoverFacts& facts);

// The text cut to lines of at most `columns` characters (broken at a space
// where one is near) and at most `lines` lines, so that it is one page of
// the text layout.
std::string fit_cover_page(const std::string& text, int columns, int lines);

// The template shipped with kivo, used when the settings folder has none.
const std::string& default_cover_template();

// The template in `folder` (cover.txt), or the default when there is none;
// false with a one-line `error` when it is present but cannot be read or
// is too long.
bool read_cover_template(const std::string& folder, std::string& template_text, std::string& error);

}  // namespace kivo
