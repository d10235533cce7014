#include "service/fax_routing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mail/mail_message.h"
#include "platform/child_process.h"
#include "service/log_line.h"
#include "service/state_layout.h"

namespace kivo {

namespace {

// How many names a folder target tries before it gives up: a copy of the
// same fax, or another machine's fax of the same second, is kept beside.
constexpr int max_routed_names = 100;

const char* target_kind_name(RouteTarget::Kind kind) {
    switch (kind) {
    case RouteTarget::Kind::mail: return "mail";
    case RouteTarget::Kind::folder: return "folder";
    case RouteTarget::Kind::print: return "print";
    case RouteTarget::Kind::command: return "command";
    case RouteTarget::Kind::webhook: return "webhook";
    }
    return "?";
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the open `in` into a new `out`; the part written is removed
// again when the copy fails.
bool copy_file_data(int in, int out, std::string& error) {
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !write_all(out, buffer, static_cast<std::size_t>(n)))) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
    }
    if (fsync(out) != 0 && errno != EINVAL) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// A child's end in words for the log.
std::string ending(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "done" : "ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

}  // namespace

RouteFacts route_facts(const ReceivedFax& fax) { return RouteFacts{fax.port, fax.called, fax.caller, fax.remote_id}; }

std::string routed_file_name(const std::string& folder_name, int n) {
    return "fax-" + folder_name + (n > 1 ? "." + std::to_string(n) : "") + ".pdf";
}

bool copy_into_folder(const std::string& pdf, const std::string& folder, const std::string& folder_name,
                      std::string& name, std::string& error) {
    const int in = open(pdf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        error = "the PDF can not be read: " + std::string(std::strerror(errno));
        return false;
    }
    int out = -1;
    for (int n = 1; n <= max_routed_names && out < 0; ++n) {
        name = routed_file_name(folder_name, n);
        const std::string path = folder + "/" + name;
        out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        error = errno == EEXIST ? "every name for it is taken" : std::strerror(errno);
        close(in);
        return false;
    }
    // The mode whatever the umask: the office's group reads, no one else.
    fchmod(out, 0640);
    const bool copied = copy_file_data(in, out, error);
    close(in);
    if (close(out) != 0 && copied) error = std::strerror(errno);
    if (!copied || !error.empty()) {
        unlink((folder + "/" + name).c_str());
        return false;
    }
    return true;
}

bool check_route_rules(std::vector<RouteRule>& rules, std::string& error) {
    for (RouteRule& rule : rules)
        for (RouteTarget& t : rule.targets) {
            std::vector<std::string> addresses;
            std::string why;
            if (t.kind != RouteTarget::Kind::mail) continue;
            // Written as the address alone (or in angle brackets): the
            // address parser would pass over what follows some separators.
            if (!parse_mail_addresses(t.value, addresses, why) || addresses.size() != 1 ||
                (t.value != addresses.front() && t.value != "<" + addresses.front() + ">")) {
                error = "line " + std::to_string(rule.line_no) + ": Route: mail:" + t.value + ": " +
                        (why.empty() ? "not one mail address" : why);
                return false;
            }
            t.value = addresses.front();
        }
    return true;
}

FaxRouter::FaxRouter(std::vector<RouteRule> rules, std::string state, MailOut& mail)
    : rules_(std::move(rules)), state_(std::move(state)), mail_(mail) {}

const RouteRule* FaxRouter::rule_for(const std::string& name) const {
    if (rules_.empty() || !is_call_folder_name(name)) return nullptr;
    const std::optional<ReceivedFax> fax = read_received_fax(received_fax_folder(state_, name));
    return fax ? first_matching_route(rules_, route_facts(*fax)) : nullptr;
}

void FaxRouter::deliver(const std::string& name, const RouteRule& rule) {
    const std::string folder = received_fax_folder(state_, name);
    const std::optional<ReceivedFax> fax = read_received_fax(folder);
    if (!fax) return;
    const std::string place = event_place(fax->port, 0);
    const std::string fax_what = (place.empty() ? "" : place + ": ") + "received/" + name;
    std::string pdf = fax->pdf.empty() ? "" : folder + "/" + fax->pdf;
    if (!pdf.empty() && pdf.front() != '/') pdf = "./" + pdf;  // never read as an option
    say("kivod: %s: routed by the rule of line %d to %zu target%s", fax_what.c_str(), rule.line_no, rule.targets.size(),
        rule.targets.size() == 1 ? "" : "s");
    for (const RouteTarget& t : rule.targets) {
        const std::string what = fax_what + ": " + target_kind_name(t.kind) + ":" + t.value;
        if (t.kind == RouteTarget::Kind::mail) {
            mail_.fax_to(*fax, folder, t.value, fax_what + " to " + t.value);
            continue;
        }
        // The POST tells the fax and where its PDF is; a fax without one is told too.
        if (t.kind == RouteTarget::Kind::webhook) {
            if (webhook) webhook(t.value, name, *fax);
            continue;
        }
        if (pdf.empty() && t.kind != RouteTarget::Kind::command) {
            say("kivod: %s: not delivered: the call left no PDF", what.c_str());
            continue;
        }
        switch (t.kind) {
        case RouteTarget::Kind::folder:
            start(what, false, [&, target = t.value] {
                std::string file, error;
                if (!copy_into_folder(pdf, target, name, file, error)) {
                    say("kivod: %s: not copied: %s", what.c_str(), error.c_str());
                    return 1;
                }
                say("kivod: %s: copied as %s", what.c_str(), file.c_str());
                return 0;
            });
            break;
        case RouteTarget::Kind::print:
            start(what, true, [&, queue = t.value] {
                // lp tells its request's number on its output: not for kivod's log.
                const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
                if (null >= 0) dup2(null, STDOUT_FILENO);
                if (queue.empty())
                    execlp("lp", "lp", pdf.c_str(), static_cast<char*>(nullptr));
                else
                    execlp("lp", "lp", "-d", queue.c_str(), pdf.c_str(), static_cast<char*>(nullptr));
                return 127;
            });
            break;
        case RouteTarget::Kind::command:
            start(what, true, [&, program = t.value] {
                const std::string pages = std::to_string(fax->pages), line = printable(fax->port),
                                  caller = printable(fax->caller), called = printable(fax->called),
                                  remote = printable(fax->remote_id), status = printable(fax->status);
                // "--" first: a caller's number or an identifier beginning
                // with '-' (the far end's choice) is never read as an option.
                execl(program.c_str(), program.c_str(), "--", pdf.c_str(), name.c_str(), pages.c_str(),
                      status.c_str(), line.c_str(), caller.c_str(), called.c_str(), remote.c_str(),
                      static_cast<char*>(nullptr));
                return 127;
            });
            break;
        case RouteTarget::Kind::mail:
        case RouteTarget::Kind::webhook: break;
        }
    }
}

void FaxRouter::start(const std::string& what, bool own_program, const std::function<int()>& body) {
    ChildSetup setup;
    // A printer's or the office's program runs to its end, with kivod or not.
    setup.ends_with_parent = !own_program;
    const pid_t pid = start_child_process(setup, body);
    if (pid < 0) {
        say("kivod: %s: not delivered: no process for it", what.c_str());
        return;
    }
    // A folder's copy (kivod's own code) says itself how it went; a
    // program's end is told when it is reaped.
    running_[pid] = Delivery{what, !own_program};
}

bool FaxRouter::child_ended(pid_t pid, int status) {
    const auto it = running_.find(pid);
    if (it == running_.end()) return false;
    if (!it->second.tells_itself) say("kivod: %s: %s", it->second.what.c_str(), ending(status).c_str());
    running_.erase(it);
    return true;
}

bool FaxRouter::busy() const {
    return std::any_of(running_.begin(), running_.end(), [](const auto& r) { return r.second.tells_itself; });
}

}  // namespace kivo
