// kivoq: the fax service's client. Sends documents to kivod (read here,
// with the user's own rights, and handed over as content), lists the
// user's jobs, shows a job's calls, cancels a job and waits for one.
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/wall_clock.h"
#include "send/command_line.h"
#include "service/address_book.h"
#include "service/book_command.h"
#include "service/control_client.h"
#include "service/cover_options.h"
#include "service/job_json.h"
#include "service/json_fields.h"
#include "service/line_status.h"
#include "service/log_line.h"
#include "service/messages.h"
#include "service/state_layout.h"
#include "service/protocol.h"
#include "service/requests.h"
#include "service/schedule_words.h"
#include "service/signin_page.h"
#include "service/signin_tokens.h"
#include "service/api_keys.h"
#include "service/key_command.h"
#include "service/webhooks.h"
#include "settings/webhook_url.h"
#include "service/received_fax.h"

namespace {

using namespace kivo;
using nlohmann::json;

// Exit statuses.
constexpr int status_ok = 0;
constexpr int status_refused = 1;  // kivod said no, or the job was not delivered
constexpr int status_usage = 2;
constexpr int status_no_daemon = 3;
constexpr int status_kept = 4;  // kivod is down: the fax waits for its start

// Each command's usage: its synopsis and the options it takes. An error
// in a command's words shows that command's alone; --help shows them all.
struct CommandUsage {
    const char* command;
    const char* synopsis;  // after "kivoq "
    const char* options;   // lines after the synopsis, each ending in a newline
};

constexpr CommandUsage command_usages[] = {
    {"send",
     "send [-e PROGRAM] [--proof] [--webhook URL] [-a TIME] [-P PRIORITY] [-t TRIES] [-k TIME] [-f] [-g]\n"
     "                  [-1|-2] [-m] [COVER...] FILE... NUMBER|NAME",
     "send prints the job's number; the page options are kivosend's.\n"
     "  -e PROGRAM  run PROGRAM (as you) when the job ends\n"
     "  --proof     attach the proof of sending to the job's report mail\n"
     "  --webhook URL  post the job to URL when it ends, signed with your webhook-secret for URL\n"
     "  -a TIME     send at TIME: HH:MM (today, or tomorrow once passed) or 2026-12-15T10:00\n"
     "  -P PRIORITY 1 to 9, 9 the most urgent (default 5)\n"
     "  -t TRIES    calls that reach a fax machine before the job is given up\n"
     "  -k TIME     give the job up after TIME: 30m, 3h, 2d from sending, or a time as for -a\n"
     "  COVER: --cover, --to NAME, --company TEXT, --from NAME, --regarding TEXT,\n"
     "         --comment TEXT: a cover page goes first, with these fields\n"},
    {"list", "list", ""},
    {"status", "status", ""},
    {"show", "show JOB", ""},
    {"cancel", "cancel JOB", ""},
    {"wait", "wait JOB", ""},
    {"alter", "alter JOB [-a TIME] [-P PRIORITY] [-t TRIES] [-k TIME] [-d NUMBER]",
     "  -a, -P, -t, -k as for send; -d NUMBER dials NUMBER instead (-n is its older spelling)\n"},
    {"resend", "resend JOB [NUMBER]", ""},
    {"delete", "delete JOB", ""},
    {"faxes", "faxes [-s TEXT] [-o OFFSET] [-l LIMIT]",
     "faxes lists the received faxes, newest first (root and the group kivo only).\n"
     "  -s TEXT     only the faxes whose fields hold TEXT (any case)\n"
     "  -o OFFSET   from the OFFSET-th fax on (default 0)\n"
     "  -l LIMIT    at most LIMIT faxes, 1 to 100 (default 50)\n"},
    {"delete-fax", "delete-fax FAX", ""},
    {"web", "web [-n]",
     "web opens kivod's web page in your browser, signed in as you; -n only writes the sign-in page\n"
     "    (a file only you can read, good once within ten minutes) and prints its path.\n"},
    {"book",
     "book list\n"
     "       kivoq book add [--shared] NAME NUMBER [--company COMPANY]\n"
     "       kivoq book remove [--shared] NAME",
     ""},
    {"webhook-secret", "webhook-secret URL",
     "webhook-secret makes a new secret that kivod signs your jobs' posts to the webhook URL with, and\n"
     "    prints it once; the one before is no longer used. Made by root or the group kivo, it signs\n"
     "    the Route rules' posts to URL too.\n"},
    {"key", "key create [--scope send,jobs,faxes] [--name TEXT] | key list | key revoke ID",
     "key makes, lists and revokes your API keys for the web page's JSON API. create prints the key\n"
     "    once; kivod keeps only its hash. --scope (default send,jobs): send jobs, read your jobs,\n"
     "    read the received faxes (root and the group kivo only).\n"},
};

const CommandUsage* usage_of(const std::string& command) {
    for (const CommandUsage& u : command_usages)
        if (command == u.command) return &u;
    return nullptr;
}

// Every command's usage, as --help shows it (ending in a newline).
std::string full_usage() {
    std::string text;
    for (const CommandUsage& u : command_usages)
        text += std::string(text.empty() ? "Usage: " : "       ") + "kivoq " + u.synopsis + "\n";
    for (const CommandUsage& u : command_usages) text += u.options;
    return text + "The manual page tells more: man kivoq\n";
}

// What was wrong, in one line, then the usage of `command` alone (all of
// them when it is no command); the usage status.
int usage_error(const std::string& command, const std::string& what) {
    std::fprintf(stderr, "kivoq: %s\n", what.c_str());
    const CommandUsage* u = usage_of(command);
    if (u == nullptr) {
        std::fputs(full_usage().c_str(), stderr);
    } else {
        std::fprintf(stderr, "Usage: kivoq %s\n%s", u->synopsis, u->options);
    }
    return status_usage;
}

// A word of the command line as a message shows it: quoted, printable.
std::string word(const std::string& text) { return "\"" + printable(text) + "\""; }

int refused(const std::string& message) {
    std::string line = message;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::fprintf(stderr, "%s\n", line.c_str());
    return status_refused;
}

std::string socket_path() { return control_socket_path(); }

// Why the last connection failed (0: it did not), and how the last request went.
int connect_errno = 0;
AskResult last_result = AskResult::answered;

// One request and its answer; nullopt (after a message) when kivod could
// not be asked.
std::optional<json> ask(const json& request, const std::vector<std::string>& documents = {}, bool quiet = false) {
    const std::string path = socket_path();
    const Asked asked = ask_daemon(path, request, documents);
    connect_errno = asked.connect_errno;
    last_result = asked.result;
    switch (asked.result) {
    case AskResult::answered: return asked.reply;
    case AskResult::no_connection:
        if (!quiet)
            std::fprintf(stderr, "kivoq: kivod can not be reached at %s: %s\n", path.c_str(),
                         std::strerror(asked.connect_errno));
        break;
    case AskResult::no_answer:
        if (!quiet) std::fprintf(stderr, "kivoq: kivod closed the connection without an answer\n");
        break;
    case AskResult::not_understood: std::fprintf(stderr, "kivoq: kivod's answer is not understood\n"); break;
    }
    return std::nullopt;
}

// A document read with the user's own rights; the message is kivosend's
// for a name that finds no file.
bool read_document(const std::string& name, std::string& content, std::string& error) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) {
        error = errno == ENOENT ? name + " not found" : name + ": " + std::strerror(errno);
        return false;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = name + " is not a regular file";
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_frame_bytes) {
        close(fd);
        error = name + " is larger than " + std::to_string(max_frame_bytes / (1024 * 1024)) + " MB";
        return false;
    }
    content.clear();
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 && content.size() <= max_frame_bytes)
        content.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    if (n < 0 || content.size() > max_frame_bytes) {
        error = name + " can not be read";
        return false;
    }
    return true;
}

// The program to run, by its full path: found as the shell would find it.
std::optional<std::string> program_path(const std::string& name) {
    std::string candidate = name;
    if (name.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        candidate.clear();
        for (std::size_t start = 0; start <= dirs.size();) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string dir = dirs.substr(start, end - start);
            const std::string full = (dir.empty() ? "." : dir) + "/" + name;
            if (access(full.c_str(), X_OK) == 0) {
                candidate = full;
                break;
            }
            start = end + 1;
        }
        if (candidate.empty()) return std::nullopt;
    }
    char resolved[PATH_MAX];
    if (realpath(candidate.c_str(), resolved) == nullptr || access(resolved, X_OK) != 0) return std::nullopt;
    return std::string(resolved);
}

// kivod is not running: the submission, as it would have gone over the
// socket, is left in the state folder's spool for kivod's next start,
// written whole under a temporary name first.
int keep_for_later(const Request& request, const std::vector<std::string>& documents) {
    const std::string socket = socket_path();
    const std::string spool = spool_path(socket.substr(0, socket.rfind('/')));
    // A random name, taken only if new (O_EXCL): no other user can tell it
    // in advance and put something in its way.
    unsigned char random[12];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        std::fprintf(stderr, "kivoq: kivod is not running, and no name for the kept fax: %s\n", std::strerror(errno));
        return status_no_daemon;
    }
    std::string name;
    for (unsigned char b : random) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
    const std::string base = spool + "/" + name;
    const std::string temporary = base + ".part", final_name = base + ".job";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        std::fprintf(stderr, "kivoq: kivod is not running, and %s takes no fax: %s\n", spool.c_str(),
                     std::strerror(errno));
        return status_no_daemon;
    }
    bool ok = write_frame(fd, request_json(request).dump());
    for (const std::string& d : documents) ok = ok && write_frame(fd, d);
    ok = fsync(fd) == 0 && ok;
    close(fd);
    if (!ok || rename(temporary.c_str(), final_name.c_str()) != 0) {
        unlink(temporary.c_str());
        std::fprintf(stderr, "kivoq: kivod is not running, and the fax could not be kept\n");
        return status_no_daemon;
    }
    std::fprintf(stderr, "kivoq: kivod is not running; the fax is kept and queued when it starts\n");
    return status_kept;
}

// kivod closed the connection before it answered a send (it may have
// ended after queueing the fax): asked by the submission's id whether the
// fax became a job, so that nobody sends it twice.
int after_lost_answer(const std::string& submission) {
    Request find;
    find.op = "find";
    find.submission = submission;
    std::optional<json> reply;
    // A kivod that was killed may be started again at once: a few tries.
    for (int tries = 0; tries < 5 && !reply; ++tries) {
        if (tries > 0) sleep(1);
        reply = ask(request_json(find), {}, true);
    }
    const char* lost = "kivoq: kivod closed the connection without an answer";
    if (!reply) {
        std::fprintf(stderr, "%s, and can not be asked whether the fax was queued; see kivoq list\n", lost);
        return status_no_daemon;
    }
    const AnswerStatus status = answer_status(*reply);
    bool found = false;
    const auto f = reply->find("found");
    if (status.ok && f != reply->end() && f->is_boolean()) found = f->get<bool>();
    if (!status.ok || !found) {
        std::fprintf(stderr, "%s; the fax was not queued\n", lost);
        return status_no_daemon;
    }
    const auto job = reply->find("job");
    std::int64_t id = 0;
    std::string error;
    if (job == reply->end() || !job->is_object() || !read_int_field(*job, "id", 1, INT64_MAX, true, id, error)) {
        std::fprintf(stderr, "kivoq: kivod's answer is not understood\n");
        return status_no_daemon;
    }
    std::printf("%lld\n", static_cast<long long>(id));
    return status_ok;
}

// Why kivod serves no line or its SIP line is down, as its last status
// answer told (printable); empty when it told nothing.
std::string lines_down;

// The lines kivod serves, each as a user sees it; nullopt (after a
// message unless `quiet`) when kivod could not be asked or answered
// something else.
std::optional<std::vector<LineStatus>> ask_lines(bool quiet) {
    const std::optional<json> reply =
        ask(request_json(Request{"status", 0, {}, {}, {}, {}, {}, {}, {}, {}}), {}, quiet);
    if (!reply) return std::nullopt;
    if (const AnswerStatus status = answer_status(*reply); !status.ok) {
        if (!quiet) refused("kivoq: " + status.error);
        return std::nullopt;
    }
    std::string error;
    if (!read_string_field(*reply, "down", 4096, false, lines_down, error)) {
        if (!quiet) std::fprintf(stderr, "kivoq: kivod's answer is not understood\n");
        return std::nullopt;
    }
    lines_down = printable(lines_down);
    const auto list = reply->find("lines");
    std::vector<LineStatus> lines;
    if (list != reply->end() && list->is_array())
        for (const json& j : *list)
            if (std::optional<LineStatus> s = line_status_from_json(j)) lines.push_back(std::move(*s));
    if (list == reply->end() || !list->is_array() || lines.size() != list->size()) {
        if (!quiet) std::fprintf(stderr, "kivoq: kivod's answer is not understood\n");
        return std::nullopt;
    }
    return lines;
}

// A job queued where no line can send it waits for ever: told, though the
// job stays queued (kivod may be started with a line later).
void warn_without_lines() {
    const std::optional<std::vector<LineStatus>> lines = ask_lines(true);
    if (lines && lines->empty())
        std::fprintf(stderr, "kivoq: kivod serves no fax line%s%s; the job waits until it is started with one\n",
                     lines_down.empty() ? "" : ": ", lines_down.c_str());
}

// A word of -a, -P, -t, -k (-n) that is not what its option takes: one
// line, and the usage status.
int schedule_error(const std::string& error) {
    std::fprintf(stderr, "kivoq: %s\n", error.c_str());
    return status_usage;
}

// What a schedule option's word lacks, as one line.
std::string schedule_word_error(WordTaken taken, const char* option) {
    return taken == WordTaken::missing_value ? std::string(option) + " needs a value after it"
                                             : std::string(option) + " is given twice";
}

// Why kivosend's reader takes `words` (after the command's name) as no
// fax to send, naming the word; empty when it takes them.
std::string send_words_error(const std::vector<const char*>& words) {
    std::size_t i = 1;
    int font = 0;
    for (; i < words.size() && words[i][0] == '-' && words[i][1] != '\0'; ++i) {
        if (std::strcmp(words[i], "--") == 0) {
            ++i;
            break;
        }
        for (const char* p = words[i] + 1; *p != '\0'; ++p) {
            if (*p == 'c') return "-c (convert only) is kivosend's: kivoq send sends";
            if (*p == '1' || *p == '2') {
                if (font != 0 && font != *p) return "-1 and -2 are given together";
                font = *p;
            } else if (std::strchr("fngmE", *p) == nullptr) {
                return word(words[i]) + " is not an option of send";
            }
        }
    }
    const std::size_t left = words.size() - i;
    if (left == 0) return "send needs at least one FILE and the NUMBER (or address book NAME) to send to";
    if (left == 1) return "send needs the NUMBER (or address book NAME) after " + word(words[i]);
    return {};
}

int do_send(int argc, char** argv) {
    // -e PROGRAM, --proof, the schedule's and the cover's options are
    // kivoq's; every other word is read as kivosend reads it.
    std::string notify, webhook;
    bool proof = false;
    std::vector<const char*> words = {"kivoq send"};
    ScheduleWords schedule_words;
    CoverOptions cover;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            words.insert(words.end(), argv + i, argv + argc);
            break;
        }
        const char* option = argv[i];
        const WordTaken taken = take_schedule_word(argc, argv, i, false, schedule_words);
        if (taken == WordTaken::taken) continue;
        if (taken != WordTaken::no) return usage_error("send", schedule_word_error(taken, option));
        std::string cover_error;
        if (const int cover_taken = take_cover_option(argc, argv, i, cover, cover_error); cover_taken != 0) {
            if (cover_taken < 0) return usage_error("send", cover_error);
            i += cover_taken - 1;
            continue;
        }
        if (std::strcmp(argv[i], "-e") == 0 && (i + 1 >= argc || !notify.empty()))
            return usage_error("send", i + 1 >= argc ? "-e needs a PROGRAM after it" : "-e is given twice");
        if (std::strcmp(argv[i], "-e") == 0) {
            const std::optional<std::string> path = program_path(argv[++i]);
            if (!path) return refused(std::string("kivoq: ") + argv[i] + ": no such program");
            notify = *path;
            continue;
        }
        if (std::strcmp(argv[i], "--proof") == 0) {
            proof = true;
            continue;
        }
        if (std::strcmp(argv[i], "--webhook") == 0) {
            if (i + 1 >= argc || !webhook.empty())
                return usage_error("send", i + 1 >= argc ? "--webhook needs a URL after it" : "--webhook is given twice");
            webhook = argv[++i];
            WebhookUrl url;
            std::string error;
            if (!parse_webhook_url(webhook, url, error)) return usage_error("send", "--webhook: " + error);
            continue;
        }
        words.push_back(argv[i]);
    }
    if (const std::string error = send_words_error(words); !error.empty()) return usage_error("send", error);
    CommandLine cl;
    switch (parse_command_line(static_cast<int>(words.size()), words.data(), cl)) {
    case ParseResult::usage: return usage_error("send", "these words are no fax to send");
    case ParseResult::bad_number:
        // Not a number: the name of an address book entry, found by kivod.
        if (!book_name_error(cl.number).empty()) return refused(bad_number_message());
        break;
    case ParseResult::ok: break;
    }
    if (cl.use_screen || cl.convert_only) return usage_error("send", "these words are no fax to send");
    if (static_cast<int>(cl.files.size()) > max_job_files)
        return refused("a fax takes at most " + std::to_string(max_job_files) + " documents");
    std::vector<std::string> documents(cl.files.size());
    for (std::size_t i = 0; i < cl.files.size(); ++i) {
        std::string error;
        if (!read_document(cl.files[i], documents[i], error)) return refused(error);
    }
    Request request;
    request.op = "send";
    request.number = cl.number;
    request.files = cl.files;
    request.notify = notify;
    std::string schedule_error_text;
    if (!read_schedule_words(schedule_words, wall_clock_seconds(), request.schedule, schedule_error_text))
        return schedule_error(schedule_error_text);
    request.cover = cover.wanted;
    request.cover_fields = cover.fields;
    request.proof = proof;
    request.webhook = webhook;
    // -1 and -2 choose the resolution; without either kivod's preparation
    // chooses it from what the documents are.
    const Resolution resolution =
        cl.font == 24 ? Resolution::fine : (cl.font == 16 ? Resolution::standard : Resolution::automatic);
    request.options = SendOptions{resolution, cl.fax_file, cl.dither, cl.one_dimensional_only};
    // The id lets kivod take a submission sent again, or kept and taken
    // in after it had already queued it, as the one job it is.
    request.submission = new_submission_id();
    if (request.submission.empty()) {
        std::fprintf(stderr, "kivoq: no random id for the fax: %s\n", std::strerror(errno));
        return status_no_daemon;
    }
    const std::optional<json> reply = ask(request_json(request), documents, true);
    if (!reply && (connect_errno == ENOENT || connect_errno == ECONNREFUSED)) return keep_for_later(request, documents);
    if (!reply && last_result == AskResult::no_answer) return after_lost_answer(request.submission);
    if (!reply) {
        if (connect_errno != 0)
            std::fprintf(stderr, "kivoq: kivod can not be reached: %s\n", std::strerror(connect_errno));
        return status_no_daemon;
    }
    if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused(status.error);
    std::printf("%lld\n", static_cast<long long>(reply->value("job", std::int64_t{0})));
    warn_without_lines();
    return status_ok;
}

std::string owner_name(std::uint32_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string time_text(std::int64_t t) { return t == 0 ? "-" : local_time_text(t, "%Y-%m-%d %H:%M:%S"); }

// A job; one in a call shows the call's phase instead of the reason left
// from its last attempt.
void print_job(const Job& j, const std::string& phase) {
    std::string when;
    if (j.state == JobState::queued || j.state == JobState::waiting) when = ", next try " + time_text(j.next_try);
    const std::string& why = phase.empty() ? j.reason : phase;
    // The address book's name, if the number was chosen by one, follows the
    // owner: the words before it stay where scripts read them.
    const std::string to = j.recipient.empty() ? "" : ", to " + printable(j.recipient);
    std::printf("%lld %s %s %d/%d pages, %d tries, %d dials, %s%s%s%s%s\n", static_cast<long long>(j.id),
                j.number.c_str(), job_state_name(j.state), j.pages_confirmed, j.pages, j.tries, j.dials,
                owner_name(j.owner).c_str(), to.c_str(), when.c_str(), why.empty() ? "" : ": ", why.c_str());
}

// The live phase kivod adds to a job in a call ("dialling 5551234 on
// /dev/ttyS0"), empty for one that is not; printable text only.
std::string job_phase(const json& j) {
    std::string phase, line, error;
    if (!j.is_object() || !read_string_field(j, "phase", max_name_length, false, phase, error) ||
        !read_string_field(j, "line", max_name_length, false, line, error) || phase.empty())
        return {};
    std::string text = line.empty() ? phase : phase + " on " + line;
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

std::optional<std::int64_t> job_number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || n <= 0) return std::nullopt;
    return n;
}

std::string not_a_job(const char* text) { return word(text) + " is not a job number"; }

int do_job_request(const std::string& op, const char* id_text) {
    const std::optional<std::int64_t> id = job_number(id_text);
    if (!id) return usage_error(op, not_a_job(id_text));
    Request request;
    request.op = op;
    request.job = *id;
    const std::optional<json> reply = ask(request_json(request));
    if (!reply) return status_no_daemon;
    if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused("kivoq: " + status.error);
    if (op == "cancel" || op == "delete") {
        std::printf("job %lld: %s\n", static_cast<long long>(*id), reply->value("result", "").c_str());
        return status_ok;
    }
    const json job_object = reply->value("job", json::object());
    const Job job = job_from_json(job_object);
    print_job(job, job_phase(job_object));
    if (op == "wait") return job.state == JobState::done ? status_ok : status_refused;
    std::printf("  %s resolution\n", job.fine ? "fine" : "standard");
    std::printf("  priority %d, %s, given up after %s\n", job.priority,
                job.max_tries > 0 ? ("at most " + std::to_string(job.max_tries) + " tries").c_str() : "tries as set",
                time_text(job.kill_time).c_str());
    for (const json& a : reply->value("attempts", json::array())) {
        const Attempt at = attempt_from_json(a);
        std::printf("  attempt %d: %s on %s, from page %d, %d page%s confirmed, %s%s%s\n", at.number,
                    time_text(at.start).c_str(), at.port.c_str(), at.first_page, at.pages, at.pages == 1 ? "" : "s",
                    at.ended ? call_outcome_name(at.outcome) : "under way", at.reason.empty() ? "" : ": ",
                    at.reason.c_str());
    }
    if (const auto proof = reply->find("proof"); proof != reply->end() && proof->is_string())
        std::printf("  proof of sending: %s\n", printable(proof->get<std::string>()).c_str());
    return status_ok;
}

// kivoq alter JOB [-a TIME] [-P PRIORITY] [-t TRIES] [-k TIME] [-d NUMBER]
// (-n NUMBER, its older spelling, is taken as well).
int do_alter(int argc, char** argv) {
    if (argc < 1) return usage_error("alter", "alter needs the JOB to change");
    const std::optional<std::int64_t> id = job_number(argv[0]);
    if (!id) return usage_error("alter", not_a_job(argv[0]));
    if (argc < 2) return usage_error("alter", "alter needs at least one of -a, -P, -t, -k, -d");
    ScheduleWords words;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const WordTaken taken = take_schedule_word(argc, argv, i, true, words);
        if (taken == WordTaken::no) return usage_error("alter", word(option) + " is not an option of alter");
        if (taken != WordTaken::taken) return usage_error("alter", schedule_word_error(taken, option.c_str()));
    }
    Request request;
    request.op = "alter";
    request.job = *id;
    std::string error;
    if (!read_schedule_words(words, wall_clock_seconds(), request.schedule, error)) return schedule_error(error);
    if (words.number) {
        if (!dialable(*words.number)) return refused(bad_number_message());
        request.new_number = *words.number;
    }
    const std::optional<json> reply = ask(request_json(request));
    if (!reply) return status_no_daemon;
    if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused("kivoq: " + status.error);
    std::printf("job %lld: changed\n", static_cast<long long>(*id));
    return status_ok;
}

// kivoq resend JOB [NUMBER]: prints the new job's number.
int do_resend(int argc, char** argv) {
    if (argc < 1) return usage_error("resend", "resend needs the JOB to send again");
    if (argc > 2) return usage_error("resend", word(argv[2]) + " is one word too many");
    const std::optional<std::int64_t> id = job_number(argv[0]);
    if (!id) return usage_error("resend", not_a_job(argv[0]));
    Request request;
    request.op = "resend";
    request.job = *id;
    if (argc == 2) {
        if (!dialable(argv[1])) return refused(bad_number_message());
        request.new_number = argv[1];
    }
    const std::optional<json> reply = ask(request_json(request));
    if (!reply) return status_no_daemon;
    if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused("kivoq: " + status.error);
    std::printf("%lld\n", static_cast<long long>(reply->value("job", std::int64_t{0})));
    return status_ok;
}

// A received fax deleted, named by its folder (the kivo group only).
int do_delete_fax(const char* name) {
    Request request;
    request.op = "delete-fax";
    request.fax = name;
    if (!is_call_folder_name(request.fax) || request.fax.size() > max_fax_name_length)
        return usage_error("delete-fax", word(name) + " is not a received fax's name (as kivoq faxes shows it)");
    const std::optional<json> reply = ask(request_json(request));
    if (!reply) return status_no_daemon;
    if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused("kivoq: " + status.error);
    std::printf("received fax %s: deleted\n", request.fax.c_str());
    return status_ok;
}

// The web page, signed in as the user running kivoq: kivod's token goes
// into a page only the user can read, which posts it to the web page when
// the browser opens it; the browser is given the page's path, never the
// token. With `-n` the page is only written, and its path printed.
int do_web(bool open_browser) {
    const std::optional<json> reply = ask(request_json(Request{"web", 0, {}, {}, {}, {}, {}, {}, {}, {}}));
    if (!reply) return status_no_daemon;
    if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused("kivoq: " + status.error);
    std::string link, token, error;
    if (!read_string_field(*reply, "link", max_name_length, true, link, error) ||
        !read_string_field(*reply, "token", 2 * SigninTokens::token_bytes, true, token, error) ||
        !SigninTokens::is_token(token)) {
        std::fprintf(stderr, "kivoq: kivod's answer is not understood\n");
        return status_no_daemon;
    }
    const std::string folder = signin_page_folder(error);
    const long lifetime = std::chrono::duration_cast<std::chrono::seconds>(SigninTokens::lifetime).count();
    const std::string page =
        folder.empty() ? std::string() : write_signin_page(folder, signin_page_html(link, token), lifetime, error);
    if (page.empty()) return refused("kivoq: " + error);
    std::printf("%s\n", page.c_str());
    std::fflush(stdout);
    if (open_browser && !open_signin_page("xdg-open", page, error))
        return refused("kivoq: " + error + "; open " + page + " in your browser within ten minutes");
    return status_ok;
}

int do_list() {
    const std::optional<json> reply = ask(request_json(Request{"list", 0, {}, {}, {}, {}, {}, {}, {}, {}}));
    if (!reply) return status_no_daemon;
    if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused("kivoq: " + status.error);
    for (const json& j : reply->value("jobs", json::array())) print_job(job_from_json(j), job_phase(j));
    return status_ok;
}

// The address book: its entries listed, or one added or removed.
int do_book(int argc, char** argv) {
    std::string error;
    std::optional<Request> request = book_request(std::vector<std::string>(argv, argv + argc), &error);
    if (!request) return usage_error("book", error);
    // A list comes a page at a time, each a request of its own.
    for (;;) {
        const std::optional<json> reply = ask(request_json(*request));
        if (!reply) return status_no_daemon;
        if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused("kivoq: " + status.error);
        if (request->op != "book_list") return status_ok;
        std::vector<std::string> lines;
        std::size_t total = 0;
        if (!book_list_lines(*reply, lines, total)) {
            std::fprintf(stderr, "kivoq: kivod's answer is not understood\n");
            return status_no_daemon;
        }
        for (const std::string& line : lines) std::printf("%s\n", line.c_str());
        request->offset += static_cast<std::int64_t>(lines.size());
        if (lines.empty() || static_cast<std::size_t>(request->offset) >= total) return status_ok;
    }
}

// API keys: one made (the key printed once), listed or revoked.
int do_key(int argc, char** argv) {
    std::string error;
    const std::optional<Request> request = key_request(std::vector<std::string>(argv, argv + argc), error);
    if (!request) return usage_error("key", error);
    const std::optional<json> reply = ask(request_json(*request));
    if (!reply) return status_no_daemon;
    if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused("kivoq: " + status.error);
    if (request->op == "key_revoke") {
        std::printf("key %lld: revoked\n", static_cast<long long>(request->key));
        return status_ok;
    }
    std::vector<std::string> lines;
    std::optional<ApiKey> made;
    std::string secret;
    const bool understood = request->op == "key_list"
                                ? key_list_lines(*reply, lines)
                                : reply->contains("key") && (made = api_key_from_json((*reply)["key"])) &&
                                      read_string_field(*reply, "secret", api_key_length, true, secret, error) &&
                                      is_api_key(secret);
    if (!understood) {
        std::fprintf(stderr, "kivoq: kivod's answer is not understood\n");
        return status_no_daemon;
    }
    if (request->op == "key_list") {
        for (const std::string& line : lines) std::printf("%s\n", line.c_str());
        return status_ok;
    }
    std::printf("key %lld (%s): %s\n", static_cast<long long>(made->id), api_scopes_text(made->scopes).c_str(),
                secret.c_str());
    std::fprintf(stderr, "kivoq: keep the key now: kivod keeps only its hash and cannot show it again\n");
    return status_ok;
}

// A webhook's new signing secret, printed once.
int do_webhook_secret(int argc, char** argv) {
    if (argc != 1) return usage_error("webhook-secret", argc < 1 ? "webhook-secret needs the webhook's URL"
                                                                  : word(argv[1]) + " is one word too many");
    Request request;
    request.op = "webhook_secret";
    request.url = argv[0];
    WebhookUrl url;
    std::string error;
    if (!parse_webhook_url(request.url, url, error)) return usage_error("webhook-secret", error);
    const std::optional<json> reply = ask(request_json(request));
    if (!reply) return status_no_daemon;
    if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused("kivoq: " + status.error);
    std::string secret;
    if (!read_string_field(*reply, "secret", 2 * webhook_secret_bytes, true, secret, error) ||
        secret.size() != 2 * webhook_secret_bytes) {
        std::fprintf(stderr, "kivoq: kivod's answer is not understood\n");
        return status_no_daemon;
    }
    std::printf("%s\n", secret.c_str());
    return status_ok;
}

// One line per fax line: its phase, the remote, the job, the time in the
// phase and its last error.
int do_status() {
    const std::optional<std::vector<LineStatus>> lines = ask_lines(false);
    if (!lines) return last_result == AskResult::answered ? status_refused : status_no_daemon;
    if (lines->empty())
        std::printf("kivod serves no fax line%s%s\n", lines_down.empty() ? "" : ": ", lines_down.c_str());
    const std::int64_t now = wall_clock_seconds();
    for (const LineStatus& s : *lines) std::printf("%s\n", line_status_text(s, now).c_str());
    // Channels known from before, while the SIP line is down: why.
    if (!lines->empty() && !lines_down.empty()) std::printf("%s\n", lines_down.c_str());
    return status_ok;
}

// A count of the faxes option's: a whole number from `low` to `high`.
std::optional<std::int64_t> count_word(const char* text, std::int64_t low, std::int64_t high) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < low || n > high) return std::nullopt;
    return n;
}

// One line per received fax, newest first: when, the caller and the number
// called, the remote's identifier, pages, status and its name (for
// delete-fax). Every field came from the far end or its record: printed
// printable only.
int do_faxes(int argc, char** argv) {
    Request request;
    request.op = "faxes";
    for (int i = 0; i < argc; ++i) {
        const std::string option = argv[i];
        if (option != "-s" && option != "-o" && option != "-l")
            return usage_error("faxes", word(option) + " is not an option of faxes");
        if (i + 1 >= argc) return usage_error("faxes", option + " needs a value after it");
        const char* value = argv[++i];
        if (option == "-s") {
            request.search = value;
            if (request.search.size() > max_faxes_search ||
                std::any_of(request.search.begin(), request.search.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
                return usage_error("faxes", "-s takes printable text of at most " +
                                                std::to_string(max_faxes_search) + " bytes");
            continue;
        }
        const bool offset = option == "-o";
        const std::optional<std::int64_t> n =
            offset ? count_word(value, 0, 1'000'000'000) : count_word(value, 1, max_faxes_listed);
        if (!n)
            return usage_error("faxes", option + " takes a number from " + (offset ? "0" : "1 to 100") + ", not " +
                                            word(value));
        (offset ? request.offset : request.limit) = *n;
    }
    const std::optional<json> reply = ask(request_json(request));
    if (!reply) return status_no_daemon;
    if (const AnswerStatus status = answer_status(*reply); !status.ok) return refused("kivoq: " + status.error);
    const auto list = reply->find("faxes");
    std::int64_t total = 0;
    std::string error;
    std::vector<ReceivedFax> faxes;
    if (list != reply->end() && list->is_array())
        for (const json& j : *list)
            if (std::optional<ReceivedFax> f = received_fax_from_json(j)) faxes.push_back(std::move(*f));
    if (list == reply->end() || !list->is_array() || faxes.size() != list->size() ||
        !read_int_field(*reply, "total", 0, INT64_MAX, true, total, error)) {
        std::fprintf(stderr, "kivoq: kivod's answer is not understood\n");
        return status_no_daemon;
    }
    const auto or_dash = [](const std::string& text) { return text.empty() ? std::string("-") : printable(text); };
    for (const ReceivedFax& f : faxes) {
        std::string time = printable(f.time);
        std::replace(time.begin(), time.end(), 'T', ' ');
        std::printf("%s  from %s  to %s  \"%s\"  %d page%s  %s  %s\n", time.c_str(), or_dash(f.caller).c_str(),
                    or_dash(f.called).c_str(), printable(f.remote_id).c_str(), f.pages, f.pages == 1 ? "" : "s",
                    or_dash(f.status).c_str(), f.folder.c_str());
    }
    const std::int64_t shown_to = request.offset + static_cast<std::int64_t>(faxes.size());
    if (total > shown_to)
        std::printf("(%lld of %lld faxes shown; -o %lld shows the next)\n", static_cast<long long>(faxes.size()),
                    static_cast<long long>(total), static_cast<long long>(shown_to));
    return status_ok;
}

}  // namespace

namespace {

int run(int argc, char** argv) {
    if (argc < 2) return usage_error("", "which command? (kivoq --help lists them)");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        std::fputs(full_usage().c_str(), stdout);
        return status_ok;
    }
    if (usage_of(command) == nullptr) return usage_error("", word(command) + " is not a command of kivoq");
    if (command == "send") return do_send(argc - 2, argv + 2);
    if (command == "alter") return do_alter(argc - 2, argv + 2);
    if (command == "resend") return do_resend(argc - 2, argv + 2);
    if (command == "book") return do_book(argc - 2, argv + 2);
    if (command == "key") return do_key(argc - 2, argv + 2);
    if (command == "webhook-secret") return do_webhook_secret(argc - 2, argv + 2);
    if (command == "faxes") return do_faxes(argc - 2, argv + 2);
    if (command == "web") {
        if (argc == 2) return do_web(true);
        if (argc == 3 && std::string(argv[2]) == "-n") return do_web(false);
        return usage_error("web", word(argv[2]) + " is not an option of web");
    }
    // The rest take no word, or one.
    const bool takes_one = command == "show" || command == "cancel" || command == "wait" || command == "delete" ||
                           command == "delete-fax";
    const int words = argc - 2;
    if (words > (takes_one ? 1 : 0))
        return usage_error(command, word(argv[takes_one ? 3 : 2]) + " is one word too many for " + command);
    if (takes_one && words == 0)
        return usage_error(command, command + " needs the " + (command == "delete-fax" ? "FAX" : "JOB") + " it is for");
    if (command == "list") return do_list();
    if (command == "status") return do_status();
    if (command == "delete-fax") return do_delete_fax(argv[2]);
    return do_job_request(command, argv[2]);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const nlohmann::json::exception&) {
        std::fprintf(stderr, "kivoq: kivod's answer is not understood\n");
        return status_no_daemon;
    }
}
