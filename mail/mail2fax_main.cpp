// kivo-mail2fax: the mail gateway. A mail server delivers one message on
// standard input (a pipe transport or a .forward); its PDF, TIFF, PNG and
// JPEG attachments become a fax job of kivod's, to the number the
// recipient's address (or the subject) gives, if the sender is allowed.
// Ends with the status the mail server understands: queued, bounced with
// the reason on standard error, or tried again later.
#include <grp.h>
#include <pwd.h>
#include <sysexits.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mail2fax_cover.h"
#include "mail/mail2fax_message.h"
#include "mail/mail2fax_rules.h"
#include "service/control_client.h"
#include "service/json_fields.h"
#include "service/messages.h"
#include "service/protocol.h"
#include "settings/config.h"
#include "settings/config_search.h"
#include "settings/mail_config.h"

namespace {

using namespace kivo;
using nlohmann::json;

constexpr const char* usage =
    "Usage: kivo-mail2fax [-c] [-f SENDER] [RECIPIENT] < MESSAGE\n"
    "Sends the PDF, PostScript, TIFF, PNG and JPEG attachments of a mail as a fax through kivod,\n"
    "to the number the recipient's local part (else the subject) gives.\n"
    "  -c         the plain-text body as a cover page\n"
    "  -f SENDER  the envelope sender (default: $SENDER); must be on MailAllow\n"
    "RECIPIENT defaults to $RECIPIENT. The manual page tells more: man kivo-mail2fax\n";

// The largest message read: one document of kivoq's largest size with
// the transfer encoding's growth, and the rest of the mail.
constexpr std::size_t max_message_bytes = 2 * max_frame_bytes;

// The run's end: status and one printable line for the bounce.
int fail(int status, const std::string& message) {
    std::string line = message;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::fprintf(stderr, "kivo-mail2fax: %s\n", printable_mail_text(line, 400).c_str());
    return status;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

struct Arguments {
    bool cover = false;
    std::string sender = environment("SENDER");
    std::string recipient = environment("RECIPIENT");
};

bool parse_arguments(int argc, char** argv, Arguments& args) {
    int c;
    while ((c = getopt(argc, argv, "cf:")) != -1) {
        switch (c) {
        case 'c': args.cover = true; break;
        case 'f': args.sender = optarg; break;
        default: return false;
        }
    }
    if (argc - optind > 1) return false;
    if (optind < argc) args.recipient = argv[optind];
    return true;
}

// kivo.cfg where the other programs find it; false with the reason.
bool read_mail_config(const char* argv0, MailConfig& cfg, std::string& error) {
    const ConfigSearch search = config_locate(config_candidates(program_directory(argv0), config_env()), config_probe);
    std::ifstream in(search.found);
    if (search.found.empty() || !in) {
        // One line for the mail server's log and bounce.
        error = "no kivo.cfg to read; looked at";
        for (const std::string& place : search.looked_at) error += " " + place;
        if (!search.unreadable_why.empty()) error += " (" + search.unreadable_why + ")";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    mail_config_parse(cfg, text.str());
    return true;
}

// Run by root (an exim or a .forward of root's): the jobs are MailUser's,
// and nothing of the mail is read with more rights than that user's.
int become_mail_user(const MailConfig& cfg) {
    if (cfg.user.empty()) return fail(EX_CONFIG, "run as root, but kivo.cfg names no MailUser to send the faxes as");
    const passwd* pw = getpwnam(cfg.user.c_str());
    if (pw == nullptr || pw->pw_uid == 0)
        return fail(EX_CONFIG, "MailUser " + cfg.user + " is no local user other than root");
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (initgroups(pw->pw_name, gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || setuid(0) == 0 ||
        getuid() != uid || geteuid() != uid)
        return fail(EX_OSERR, "can not become MailUser " + cfg.user);
    return EX_OK;
}

bool read_all(int fd, std::string& out) {
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
        if (out.size() > max_message_bytes) return false;
    }
    return n == 0;
}

bool has_words(const std::string& text) {
    for (unsigned char c : text)
        if (!std::isspace(c)) return true;
    return false;
}

// The job handed to kivod as kivoq sends it; status and kivod's answer.
int submit(const std::string& number, const std::vector<std::string>& names, const std::vector<std::string>& documents,
           const std::string& sender, const MailCover* cover, const std::string& submission) {
    Request request;
    request.submission = submission;
    if (cover != nullptr) {
        request.cover = true;
        request.cover_fields = cover->fields;
    }
    request.op = "send";
    request.number = number;
    request.files = names;
    request.report_to = sender;
    // A mail's text and attachments go out fine: mail is read by people
    // who did not choose a resolution, and small print stays readable.
    request.options.resolution = Resolution::fine;
    const std::string socket = control_socket_path();
    const Asked asked = ask_daemon(socket, request_json(request), documents);
    switch (asked.result) {
    case AskResult::no_connection:
        return fail(EX_TEMPFAIL, "kivod can not be reached at " + socket + ": " + std::strerror(asked.connect_errno));
    case AskResult::no_answer: return fail(EX_TEMPFAIL, "kivod closed the connection without an answer");
    case AskResult::not_understood: return fail(EX_TEMPFAIL, "kivod's answer is not understood");
    case AskResult::answered: break;
    }
    const AnswerStatus status = answer_status(asked.reply);
    // kivod's own trouble, not the mail's: try again later.
    if (!status.ok) return fail(status.again ? EX_TEMPFAIL : EX_DATAERR, status.error);
    std::int64_t job = 0, pages = 0;
    std::string error;
    if (!read_int_field(asked.reply, "job", 1, INT64_MAX, true, job, error) ||
        !read_int_field(asked.reply, "pages", 1, INT32_MAX, true, pages, error))
        return fail(EX_TEMPFAIL, "kivod's answer is not understood: " + error);
    std::printf("job %lld: %lld page%s to %s\n", static_cast<long long>(job), static_cast<long long>(pages),
                pages == 1 ? "" : "s", number.c_str());
    return EX_OK;
}

int run(int argc, char** argv) {
    Arguments args;
    if (!parse_arguments(argc, argv, args)) {
        std::fputs(usage, stderr);
        return EX_USAGE;
    }
    MailConfig cfg;
    std::string error;
    if (!read_mail_config(argv[0], cfg, error)) return fail(EX_CONFIG, error);
    if (geteuid() == 0 || getuid() == 0) {
        if (getuid() != 0 || geteuid() != 0) return fail(EX_CONFIG, "must not be installed set-user-ID");
        if (const int status = become_mail_user(cfg); status != EX_OK) return status;
    }

    // The whole message is read before any answer, so that the mail
    // server takes the exit status for the answer, not a broken pipe.
    std::string bytes;
    if (!read_all(STDIN_FILENO, bytes))
        return fail(EX_DATAERR, "the mail can not be read, or is larger than " +
                                    std::to_string(max_message_bytes / (1024 * 1024)) + " MB");
    const GMimeSession gmime;
    const std::string sender = parsed_sender(args.sender);
    if (!sender_allowed(sender, cfg.allow))
        return fail(EX_NOPERM, "the sender " + (args.sender.empty() ? std::string("<>") : args.sender) +
                                   " may not send faxes by mail");
    MailMessage message;
    if (!read_mail_message(bytes, max_frame_bytes, message, error)) return fail(EX_DATAERR, error);
    // The mail server hands the same mail over again when it did not hear
    // our answer: the same id makes it the same job at kivod.
    const std::string submission = mail_submission_id(message.message_id, args.recipient, bytes);
    bytes.clear();

    const std::string number = mail_fax_number(args.recipient, message.subject);
    if (number.empty())
        return fail(EX_DATAERR, "no fax number: neither the recipient " + args.recipient + " nor the subject \"" +
                                    message.subject + "\" is one (digits, + - and blanks)");
    std::vector<const MailPart*> parts;
    if (!mail_documents(message.parts, parts, error)) return fail(EX_DATAERR, error);

    std::vector<std::string> names, documents;
    // MailCover: a filled cover page; the text is on it, or follows it.
    const MailCover cover =
        mail_cover(message.from, message.subject, mail_fax_number(args.recipient, "").empty(), message.text);
    if (cfg.cover) args.cover = cover.text_follows;
    if (args.cover && has_words(message.text)) {
        names.push_back("the mail's text");
        documents.push_back(message.text);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        names.push_back(parts[i]->name.empty() ? "attachment " + std::to_string(i + 1)
                                               : printable_mail_text(parts[i]->name, 60));
        documents.push_back(parts[i]->content);
    }
    if (static_cast<int>(documents.size()) > max_job_files)
        return fail(EX_DATAERR, "a fax takes at most " + std::to_string(max_job_files) + " documents");
    return submit(number, names, documents, sender, cfg.cover ? &cover : nullptr, submission);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
