// The mail kivod sends for each received fax: to the addresses of MailTo,
// from MailFrom, with the fax's PDF attached byte for byte as kivod's
// receiver wrote it, and in the text who sent it (the caller's identifier
// in printable form), when, how many pages and how many were refused.
#pragma once

#include <string>
#include <vector>

#include "mail/mail_message.h"
#include "service/received_fax.h"

namespace kivo {

// The message for `fax`, whose files are in `folder`. False with a one-line
// reason when its PDF cannot be read.
bool fax_mail(const ReceivedFax& fax, const std::string& folder, const std::string& from,
              const std::vector<std::string>& to, MailMessage& mail, std::string& error);

}  // namespace kivo
