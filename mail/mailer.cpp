/*
 * Turns kivo.cfg's three mail values into MailSettings and sends a message by building its text
 * and handing it to the mail command. mail_settings fills every field the send needs; send_mail
 * uses only the settings' command and passes the built text through run_mail_command.
 */
#include "mail/mailer.h"

#include <pwd.h>
#include <cstdio>
#include <unistd.h>

#include "mail/mail_command.h"

namespace kivo {

namespace {

std::string default_sender() {
    const passwd* pw = getpwuid(geteuid());
    char host[256] = {};
    // The name buffer is passed one byte short, so its zeroed last byte still ends the string when
    // a long name is cut; a failed or empty lookup gives "localhost".
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
    // An account without a passwd entry is named "kivo"; account "fax" on host "pc1" gives
    // "fax@pc1".
    return std::string(pw != nullptr ? pw->pw_name : "kivo") + "@" + host;
}

}  // namespace

bool mail_settings(const std::string& mail_to, const std::string& mail_from, const std::string& mail_command,
                   MailSettings& settings, std::string& error) {
    // Reset first, so no field of an earlier call survives; on failure the settings stay partly
    // filled.
    settings = MailSettings{};
    settings.on = !mail_to.empty() || !mail_from.empty();
    if (!mail_to.empty() && !parse_mail_addresses(mail_to, settings.to, error)) {
        error = "MailTo: " + error;
        return false;
    }
    std::vector<std::string> from;
    // Two addresses parse without error but are refused here, so "one address only" fills an empty
    // reason.
    if (!mail_from.empty() && (!parse_mail_addresses(mail_from, from, error) || from.size() != 1)) {
        error = "MailFrom: " + (error.empty() ? "one address only" : error);
        return false;
    }
    settings.from = from.empty() ? default_sender() : from[0];
    settings.command = mail_command_words(mail_command.empty() ? default_mail_command : mail_command);
    return true;
}

bool send_mail(const MailSettings& settings, const MailMessage& message, std::string& error) {
    std::string text;
    // The command never runs when building fails, since && stops there.
    return build_mail_message(message, text, error) &&
           run_mail_command(settings.command, text, mail_command_timeout_seconds, error);
}

}  // namespace kivo
