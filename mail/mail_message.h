// Mail that kivod sends (received faxes, job reports), built with GMime:
// multipart/mixed with a text/plain UTF-8 part and base64 attachments,
// Date, Message-ID, From, To and Subject set through GMime, so that every
// header value is encoded by the library and never spliced in as text.
// Nothing a caller puts in the subject or the text can add a header or a
// recipient: the subject loses its control characters first, the text is
// a body part.
#pragma once

#include <string>
#include <vector>

namespace kivo {

struct MailAttachment {
    std::string file_name;     // made of letters, digits, '.', '-' and '_' (others become '_')
    std::string content_type;  // "application/pdf", "image/png"
    std::string data;          // the file's bytes
};

struct MailMessage {
    std::string from;             // one address
    std::vector<std::string> to;  // addresses, checked (parse_mail_addresses)
    std::string subject;          // UTF-8
    std::string text;             // UTF-8, lines ending in '\n'
    std::vector<MailAttachment> attachments;
};

// The message as the mail server takes it on standard input (lines end in
// '\n'). False with a one-line reason in `error` when it cannot be built.
bool build_mail_message(const MailMessage& message, std::string& out, std::string& error);

// Reads a list of addresses ("ann@example.org, Bob <bob@example.org>",
// or a local account name such as "root") with GMime's parser and gives
// their address parts. False with a one-line reason when the text holds a
// control character, a group, or something that is not an address.
bool parse_mail_addresses(const std::string& text, std::vector<std::string>& addresses, std::string& error);

// Exactly one address with a domain (user@example.org), as a job's report
// address must be.
bool parse_one_mail_address(const std::string& text, std::string& address, std::string& error);

// Text from outside (a fax's remote identifier) made fit for a mail's text
// or subject: control characters (C0, DEL, C1) and bytes that are not
// UTF-8 become '?'.
std::string mail_printable(const std::string& text);

// A file name for an attachment: letters, digits, '.', '-' and '_' kept,
// any other byte '_', never empty nor starting with '.'.
std::string safe_attachment_name(const std::string& name);

}  // namespace kivo
