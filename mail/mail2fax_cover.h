// The cover page of a fax sent by mail (MailCover = yes): the mail's From
// is the sender, its Subject the regarding line, its text the comments. A
// text too long for the page's comments follows the cover as pages of
// its own, with a line on the cover saying so.
#pragma once

#include <string>

#include "document/cover_page.h"

namespace kivo {

// The most lines of a mail's text taken as the cover's comments.
inline constexpr int mail_cover_comment_lines = 25;

struct MailCover {
    CoverFields fields;
    bool text_follows = false;  // the text is faxed after the cover
};

// `subject_is_number`: the subject gave the fax number, and is then no
// regarding line. `text` is the mail's plain-text body (empty: none).
MailCover mail_cover(const std::string& from, const std::string& subject, bool subject_is_number,
                     const std::string& text);

}  // namespace kivo
