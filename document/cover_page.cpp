/*
 * Turns outside text into printable UTF-8, fills a cover template with it and cuts the result to
 * one page. read_cover_template supplies the template, from the folder or the built-in default.
 * fill_cover_template replaces each known {name} with its value from field_value, which passes
 * every sender value through cover_value. fit_cover_page then cleans the filled text again,
 * keeping line ends, and wraps each line with wrap_line. The characters and byte_of_character
 * helpers rely on cover_value having made the text valid UTF-8.
 */
#include "document/cover_page.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kivo {

namespace {

// The length of the UTF-8 sequence starting at `i` when it is a whole,
// shortest-form character; 0 otherwise. `control` tells a character that
// moves no pen as text: C1 controls and the line and paragraph separators.
std::size_t utf8_length(const std::string& s, std::size_t i, bool& control) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    // Tab, CR, LF and every other C0 code count as controls here as well as DEL.
    control = c < 0x20 || c == 0x7F;
    if (c < 0x80) return 1;
    std::size_t n = 0;
    char32_t code = 0;
    // The lead byte gives the sequence length and its payload bits; a stray continuation byte or a
    // byte from 0xF8 up is no lead and yields 0.
    if ((c & 0xE0) == 0xC0)
        n = 2, code = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        n = 3, code = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        n = 4, code = c & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the string is not a character.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms, e.g. C0 80 decodes to 0, below least[2] = 0x80, so 0; also
    // surrogates and values past 0x10FFFF.
    constexpr std::array<char32_t, 5> least{0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    // A multi-byte code is at least 0x80, so code <= 0x9F picks out exactly the C1 controls.
    control = code <= 0x9F || code == 0x2028 || code == 0x2029;
    return n;
}

// Characters (not bytes) in a valid UTF-8 text.
std::size_t characters(const std::string& s) {
    std::size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx), one per character.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The byte where character `n` of a valid UTF-8 text starts.
std::size_t byte_of_character(const std::string& s, std::size_t n) {
    std::size_t i = 0;
    // Counting from 0, "aé b" with n = 2 returns 3, the space after the two-byte é; an n past the
    // end gives s.size().
    for (std::size_t seen = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) return i;
    return s.size();
}

// The numbers select the cases of the switch in field_value.
const std::pair<const char*, int> field_names[] = {
    {"to", 0}, {"company", 1}, {"from", 2}, {"regarding", 3}, {"comments", 4}, {"pages", 5}, {"date", 6}, {"fax", 7},
};

// The value of a known field by its name; false for any other name.
bool field_value(const std::string& name, const CoverFields& f, const CoverFacts& facts, std::string& out) {
    for (const auto& [field, index] : field_names) {
        if (name != field) continue;
        switch (index) {
        case 0: out = cover_value(f.to, cover_field_max, false); break;
        case 1: out = cover_value(f.company, cover_field_max, false); break;
        case 2: out = cover_value(f.from, cover_field_max, false); break;
        case 3: out = cover_value(f.regarding, cover_field_max, false); break;
        case 4: out = cover_value(f.comments, cover_comments_max, true); break;
        // A page count of 0 or less leaves the field empty.
        case 5: out = facts.pages > 0 ? std::to_string(facts.pages) : ""; break;
        case 6: out = cover_value(facts.date, cover_field_max, false); break;
        default: out = cover_value(facts.fax, cover_field_max, false); break;
        }
        return true;
    }
    return false;
}

// One line cut into pieces of at most `columns` characters, at the last
// space within a piece where there is one past its first half.
void wrap_line(std::string line, std::size_t columns, std::vector<std::string>& out) {
    // Example, columns 10 on "goodbye world": cut is byte 10, the last space is at 7 > 5, so
    // "goodbye" goes out and "world" stays. A space at or before half the cut is ignored, so no
    // piece is ever empty and the loop always shrinks the line.
    while (characters(line) > columns) {
        std::size_t cut = byte_of_character(line, columns);
        const std::size_t space = line.rfind(' ', cut);
        if (space != std::string::npos && space > cut / 2) cut = space;
        out.push_back(line.substr(0, cut));
        std::size_t rest = cut;
        while (rest < line.size() && line[rest] == ' ') ++rest;
        line.erase(0, rest);
    }
    out.push_back(std::move(line));
}

}  // namespace

std::string cover_value(const std::string& value, std::size_t max, bool keep_lines) {
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        // The CR of a CRLF is dropped so the LF alone becomes the single line end.
        if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') {
            ++i;  // a CRLF is one line end
            continue;
        }
        bool control = false;
        std::size_t n = utf8_length(value, i, control);
        std::string piece;
        // Only the bad byte is replaced and skipped, so decoding picks up again at the next byte.
        if (n == 0) {
            piece = " ";  // a byte that is no character
            n = 1;
        } else if (n == 1 && (c == '\n' || c == '\r')) {
            piece = keep_lines ? "\n" : " ";
        } else if (control) {
            piece = " ";  // tabs, form feeds, escapes: nothing that moves the page
        } else {
            piece = value.substr(i, n);
        }
        // Stops at the first piece that does not fit, so a multi-byte character is never split:
        // max 3 on "ab€" gives "ab".
        if (out.size() + piece.size() > max) break;
        out += piece;
        i += n;
    }
    return out;
}

std::string fill_cover_template(const std::string& template_text, const CoverFields& fields, const CoverFacts& facts) {
    std::string out;
    std::size_t i = 0;
    while (i < template_text.size()) {
        const std::size_t open = template_text.find('{', i);
        if (open == std::string::npos) break;
        // A second '{' before any '}' makes this brace literal, so "{{to}" keeps one "{" and fills
        // the inner {to}.
        const std::size_t close = template_text.find_first_of("{}", open + 1);
        std::string value;
        if (close != std::string::npos && template_text[close] == '}' &&
            field_value(template_text.substr(open + 1, close - open - 1), fields, facts, value)) {
            // The value is appended and scanning resumes after the '}', so braces inside a value
            // are never read as fields.
            out.append(template_text, i, open - i);
            out += value;
            i = close + 1;
        } else {
            // Copies up to and including the brace and resumes after it.
            out.append(template_text, i, open + 1 - i);
            i = open + 1;
        }
    }
    out.append(template_text, i, std::string::npos);
    return out;
}

std::string fit_cover_page(const std::string& text, int columns, int lines) {
    // Each output piece is no longer than the bytes it replaces, so a limit of the input's size
    // cuts nothing.
    const std::string clean = cover_value(text, text.size(), true);
    std::vector<std::string> wrapped;
    const std::size_t width = columns > 0 ? static_cast<std::size_t>(columns) : 1;
    std::size_t from = 0;
    // The <= also yields a final empty piece after a trailing '\n' or for empty text; trailing
    // empty lines are then dropped.
    while (from <= clean.size()) {
        std::size_t end = clean.find('\n', from);
        if (end == std::string::npos) end = clean.size();
        wrap_line(clean.substr(from, end - from), width, wrapped);
        from = end + 1;
    }
    while (!wrapped.empty() && wrapped.back().empty()) wrapped.pop_back();
    // A negative lines means no limit; 0 leaves nothing.
    if (lines >= 0 && wrapped.size() > static_cast<std::size_t>(lines)) wrapped.resize(static_cast<std::size_t>(lines));
    std::string out;
    for (const std::string& line : wrapped) out += line + "\n";
    return out;
}

// Built on first use; the returned reference stays valid for the whole run.
const std::string& default_cover_template() {
    static const std::string text =
        "                                  F A X\n"
        "\n"
        "Date:       {date}\n"
        "\n"
        "To:         {to}\n"
        "Company:    {company}\n"
        "Fax:        {fax}\n"
        "\n"
        "From:       {from}\n"
        "Regarding:  {regarding}\n"
        "Pages:      {pages}, this page included\n"
        "\n"
        "------------------------------------------------------------\n"
        "\n"
        "{comments}\n";
    return text;
}

bool read_cover_template(const std::string& folder, std::string& template_text, std::string& error) {
    // An empty folder means the current directory.
    const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + cover_template_name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        // Only a missing file falls back to the default; any other open failure is reported.
        if (errno != ENOENT) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        template_text = default_cover_template();
        return true;
    }
    // Reading one byte more than the maximum shows that a file is too long without asking for its
    // size.
    std::string text(cover_template_max + 1, '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        error = path + ": could not be read";
        return false;
    }
    if (got > cover_template_max) {
        error = path + ": longer than " + std::to_string(cover_template_max) + " bytes";
        return false;
    }
    text.resize(got);
    template_text = std::move(text);
    return true;
}

}  // namespace kivo
