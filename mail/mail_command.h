// Handing a message to the mail server through the sendmail interface every
// mail server provides: MailCommand from kivo.cfg (by default
// "/usr/sbin/sendmail -t -i") split into words and run directly, never
// through a shell, with the message on its standard input.
#pragma once

#include <string>
#include <vector>

namespace kivo {

inline constexpr const char* default_mail_command = "/usr/sbin/sendmail -t -i";

// The command's words, split at blanks and tabs (no quoting, no shell).
std::vector<std::string> mail_command_words(const std::string& command);

// Runs the command with `message` on its standard input and waits for it,
// at most `timeout_seconds` (then it is killed). True when it ended with
// status 0; otherwise false with one line in `error`: the command, its
// status and the last line it printed.
bool run_mail_command(const std::vector<std::string>& words, const std::string& message, int timeout_seconds,
                      std::string& error);

}  // namespace kivo
