// The mail gateway's rules: which number a mail is for, who may send, and
// which of its parts are the fax. Pure functions over what the mail server
// and the message give, tested as tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The fax number a mail is for: the recipient's local part when it is one
// (digits, '+', '-' and blanks only, with a digit among them), else the
// subject when it is one; '-' and blanks removed. Empty when neither is.
std::string mail_fax_number(std::string_view recipient, std::string_view subject);

// The envelope sender as one address, in lower case, from the mail
// address parser (comments, angle brackets and quoting taken as the
// address syntax says). Empty when it is not exactly one address, or holds
// control characters.
std::string parsed_sender(std::string_view envelope_sender);

// True when `address` (as parsed_sender gives it) is on the MailAllow
// list: an entry equal to it, or "@domain" for its domain (that domain
// only, not its subdomains); letter case does not count.
bool sender_allowed(const std::string& address, const std::vector<std::string>& allow);

// A part of a mail that may become a page of the fax.
struct MailPart {
    std::string name;     // its file name as the mail gives it (outside input: shown only printable)
    std::string type;     // its MIME type, lower case
    std::string content;  // its content, transfer encoding undone
};

// What the fax is made of: the parts that are PDF, PostScript, TIFF, PNG or JPEG by
// their type and by their first bytes (application/octet-stream by its
// first bytes alone), in their order. False with the reason when a part is
// of another type, or its content is not what its type says (nothing is
// left out without a word), or there is no document at all.
bool mail_documents(const std::vector<MailPart>& parts, std::vector<const MailPart*>& documents, std::string& error);

// A mail's text shown in a message: printable ASCII, each other octet a
// '?', at most `limit` octets.
std::string printable_mail_text(std::string_view text, std::size_t limit = 80);

}  // namespace kivo
