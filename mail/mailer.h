// kivod's mail settings and the one call that sends a message: built with
// GMime and handed to MailCommand.
//
//   MailTo       addresses each received fax is mailed to (none: no fax mail)
//   MailFrom     the sender of every mail kivod sends; when not set, the
//                account kivod runs as at this machine's name (kivo@HOST
//                for the packaged service)
//   MailCommand  the sendmail interface, default /usr/sbin/sendmail -t -i
//
// Mail is on once kivo.cfg sets MailTo or MailFrom: received faxes go to
// MailTo, and each finished job's report to its submitter. A job submitted
// with a report address gets its report whether mail is on or not (its
// submitter asked for it).
#pragma once

#include <string>
#include <vector>

#include "mail/mail_message.h"

namespace kivo {

struct MailSettings {
    std::vector<std::string> to;       // MailTo, checked
    std::string from;                  // MailFrom, or the default
    std::vector<std::string> command;  // MailCommand's words
    bool on = false;                   // MailTo or MailFrom was set
    bool proof = false;                // MailProof: every job report carries its proof of sending
};

// How long the mail command may take before it is given up.
inline constexpr int mail_command_timeout_seconds = 120;

// The settings from kivo.cfg's three values (empty: not set). False with a
// one-line reason when MailTo or MailFrom is not made of mail addresses.
bool mail_settings(const std::string& mail_to, const std::string& mail_from, const std::string& mail_command,
                   MailSettings& settings, std::string& error);

// Builds `message` and hands it to the mail command; false with one line
// in `error` when that failed (the mail server's reason included).
bool send_mail(const MailSettings& settings, const OutgoingMail& message, std::string& error);

}  // namespace kivo
