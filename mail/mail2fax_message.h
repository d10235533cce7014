// One mail as the gateway sees it, read with GMime: its subject, its
// plain-text body and the parts that are meant to be sent.
#pragma once

#include <string>
#include <vector>

#include "mail/mail2fax_rules.h"

namespace kivo {

struct MailMessage {
    std::string subject;          // decoded, UTF-8
    std::string from;             // the From header's first name (its address when it has none), UTF-8
    std::string text;             // the first plain-text body part, UTF-8 (empty when none)
    std::string message_id;       // the Message-ID header without its <>, as the mail has it (empty: none)
    std::vector<MailPart> parts;  // every other part that stands for itself, in the mail's order
};

// GMime set up for the process, and let go at its end.
class GMimeSession {
public:
    GMimeSession();
    ~GMimeSession();
    GMimeSession(const GMimeSession&) = delete;
    GMimeSession& operator=(const GMimeSession&) = delete;
};

// Reads a message as a mail server hands it over (a leading "From " line
// of the mbox format is passed over). Parts that only show the body in
// another form are left out: the HTML of multipart/alternative and the
// pictures it refers to (multipart/related), signatures, further inline
// text. False with the reason when it is no message, or when it is
// encrypted, or a part is larger than `max_part_bytes`.
bool read_mail_message(const std::string& bytes, std::size_t max_part_bytes, MailMessage& out, std::string& error);

// The submission id kivo-mail2fax gives kivod for a mail to `recipient`
// (32 hex digits, as kivoq's): a hash of the mail's Message-ID and the
// recipient, or, for a mail without one, of its bytes (past an mbox
// "From " line) and the recipient. A mail the mail server hands over again
// after a lost answer is then the same job; the same mail to two fax
// numbers is two.
std::string mail_submission_id(const std::string& message_id, const std::string& recipient, const std::string& bytes);

}  // namespace kivo
