#include "mail/mail2fax_cover.h"

#include <algorithm>
#include <cctype>

namespace kivo {

namespace {

std::string trimmed(const std::string& s) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(s.begin(), s.end(), blank);
    const auto last = std::find_if_not(s.rbegin(), s.rend(), blank).base();
    return first < last ? std::string(first, last) : std::string();
}

}  // namespace

MailCover mail_cover(const std::string& from, const std::string& subject, bool subject_is_number,
                     const std::string& text) {
    MailCover cover;
    cover.fields.from = cover_value(trimmed(from), cover_field_max, false);
    if (!subject_is_number) cover.fields.regarding = cover_value(trimmed(subject), cover_field_max, false);
    const std::string body = trimmed(text);
    const long lines = std::count(body.begin(), body.end(), '\n') + 1;
    if (body.empty()) return cover;
    if (body.size() <= cover_comments_max && lines <= mail_cover_comment_lines) {
        cover.fields.comments = cover_value(body, cover_comments_max, true);
    } else {
        cover.fields.comments = "The mail's text follows on the next pages.";
        cover.text_follows = true;
    }
    return cover;
}

}  // namespace kivo
