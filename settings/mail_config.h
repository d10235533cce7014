// The mail settings in kivo.cfg: who may send faxes by mail and as which
// local user, and where received faxes and job reports are mailed. Read by
// their whole names, like the service's settings; the first-letter reader
// of the other programs passes over these lines (is_mail_key), so that
// MailAllow is never read as Margin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

struct MailConfig {
    // MailAllow: senders who may fax by mail, each an address or "@domain";
    // several per line (spaces or commas), lines add up.
    std::vector<std::string> allow;
    std::string user;                                  // MailUser: the local user a root mail gateway submits as
    std::string to;                                    // MailTo: where received faxes are mailed
    std::string from;                                  // MailFrom: the sender of the mails kivo writes
    std::string command = "/usr/sbin/sendmail -t -i";  // MailCommand: hands a mail to the mail server
    // MailCover: yes puts a cover page before every fax sent by mail, filled
    // from the mail's From, Subject and text.
    bool cover = false;
    std::string proof = "no";                          // MailProof: every job report carries its proof of sending
};

// True for a mail keyword (its whole name, any case).
bool is_mail_key(std::string_view keyword);

// Applies the mail lines of a kivo.cfg text to `cfg`; other lines leave it
// as it was. A value is the rest of the line, spaces around it removed.
// A MailCover that is neither yes nor no (yes, true, on, 1; no, false,
// off, 0) adds "line N: MailCover: why" to `errors` when given, and
// counts as no.
void mail_config_parse(MailConfig& cfg, std::string_view text, std::vector<std::string>* errors = nullptr);

// MailProof's value: true for yes, false for no (any case); false with a
// one-line reason in `error` for anything else.
bool mail_proof_setting(const std::string& value, bool& proof, std::string& error);

}  // namespace kivo
