#include "service/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "mail/fax_mail.h"
#include "mail/job_report.h"
#include "platform/child_process.h"
#include "send/command_line.h"
#include "service/call_watchdog.h"
#include "service/child_report.h"
#include "service/job_json.h"
#include "service/json_fields.h"
#include "service/line_status.h"
#include "service/messages.h"
#include "service/port_rest.h"
#include "service/prepare_child.h"
#include "service/protocol.h"
#include "service/receive_child.h"
#include "service/received_fax.h"
#include "service/send_child.h"
#include "service/state_layout.h"
#include "service/web_uploads.h"
#include "settings/call_log.h"

namespace kivo {

using nlohmann::json;

namespace {

// A job not delivered within a day is given up.
constexpr std::int64_t kill_after_seconds = 24 * 60 * 60;
// The most clients connected at once, in all and of one user.
constexpr std::size_t max_clients = 512;
constexpr std::size_t max_clients_per_user = 64;
// How long a client may send nothing before it is closed.
constexpr std::int64_t client_idle_ms = 5000;
// How long the listener rests when no descriptor is left for a client.
constexpr std::int64_t accept_pause_ms = 500;
// The longest line taken from the web page's process.
constexpr std::size_t max_web_line_bytes = 4u * 1024 * 1024;
// Kept submissions taken in (read and prepared) at a time.
constexpr long spool_at_once = 2;
// A mail whose process could not start is tried again a minute later, a
// few times; at most this many wait at once.
constexpr std::int64_t mail_retry_ms = 60 * 1000;
constexpr int mail_tries = 3;
constexpr std::size_t max_waiting_mails = 32;

// Seconds and milliseconds from one clock: the timer wakes the loop when
// now_ms() reaches a job's second, and the job must then be due by
// now_seconds() (time() runs a little behind the precise clock).
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
std::int64_t now_seconds() { return now_ms() / 1000; }

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// An answer's text. Bytes a client gave (a document's name, say) need not
// be UTF-8: they are replaced, never a reason for an exception.
std::string text_of(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string error_json(const std::string& message, bool again = false) { return text_of(error_answer(message, again)); }

// Text from a client or a document shown back: printable characters only.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += (c >= 0x20 && c != 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

// A number kivod dials: a dial string with at least one digit (one of
// only blanks, pauses and signs dials nothing).
bool dialable(const std::string& number) {
    return !number.empty() && number.size() <= max_number_length && is_dial_string(number) &&
           std::any_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// kivosend's message about a stored document, told with the name the user
// gave it: each whole word dNN becomes that name.
std::string with_user_names(std::string line, const std::vector<std::string>& names) {
    line.erase(std::remove(line.begin(), line.end(), '\a'), line.end());
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        const bool starts = line[i] == 'd' && (i == 0 || !is_name_char(line[i - 1])) && i + 3 <= line.size() &&
                            std::isdigit(static_cast<unsigned char>(line[i + 1])) &&
                            std::isdigit(static_cast<unsigned char>(line[i + 2])) &&
                            (i + 3 == line.size() || !is_name_char(line[i + 3]));
        if (starts) {
            const int n = std::stoi(line.substr(i + 1, 2));
            if (n >= 1 && n <= static_cast<int>(names.size())) {
                out += printable(names[static_cast<std::size_t>(n - 1)]);
                i += 3;
                continue;
            }
        }
        out += line[i++];
    }
    return out;
}

std::string last_line(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0) {
        while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
        const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        std::string line = text.substr(from, end - from);
        if (!line.empty()) return line;
        end = from;
    }
    return "the documents could not be prepared";
}

// Reads what a non-blocking pipe holds; false at its end.
bool drain(int fd, std::string& into) {
    char chunk[4096];
    while (true) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            into.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

struct Daemon::Port {
    enum class Kind { none, receiver, sender };
    std::string device;
    Kind kind = Kind::none;
    Child child;
    std::string buffer;
    bool yielding = false;           // a receiver asked for the port
    bool answering = false;          // a receiver in a call
    Job job;                         // the sender's job
    int stage = -1;                  // from "end S"
    PortRest rest;                   // a port in trouble waits
    CallWatchdog watchdog;           // a child that reports nothing is ended
    std::int64_t page_limit_ms = 0;  // the sender's limit once connected
    LineStatus status;               // what the line does now, as its child reports it
};

struct Daemon::Client {
    std::uint64_t serial = 0;  // never reused, unlike the descriptor
    int fd = -1;
    Peer peer;
    std::string in, out;
    bool close_when_sent = false;
    // A submission: the request, then its documents.
    Request request;
    int files_expected = 0;
    std::vector<std::string> files;
    bool preparing = false;
    std::int64_t waiting_for = 0;    // `wait N`
    std::string spool_file;          // a kept submission (no socket: fd < 0)
    std::int64_t last_heard_ms = 0;  // when its last bytes came, or an answer was given or taken
};

struct Daemon::Preparation {
    Child child;
    std::uint64_t client = 0;
    std::int64_t job = 0;
    std::string folder;
    std::vector<std::string> names;
    NewJob new_job;
    std::string output;
    bool exited = false;
    bool preview = false;           // the web page's preview: no job
    Daemon::PreparedDone web_done;  // a web submission's answer
    PrepareJob work;                // what its child is to do, once admitted
    std::uint64_t ticket = 0;       // its place in the admission
};

Daemon::Daemon(DaemonOptions options, Queue& queue)
    : options_(std::move(options)),
      queue_(queue),
      store_alarm_([](const std::string& line) { say("kivod: %s", line.c_str()); }),
      records_(
          queue_, [this](const Job& job) { attempt_ended(job); },
          [this](const StoreError& e) { store_alarm_.refused(e.what()); }, [this] { store_alarm_.taken(); }),
      admission_(AdmissionLimits{static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)))}) {
    for (const std::string& device : options_.ports) {
        auto p = std::make_unique<Port>();
        p->device = device;
        p->status.line = device;
        p->status.since = now_seconds();
        ports_.push_back(std::move(p));
    }
}

Daemon::~Daemon() {
    for (auto& [fd, c] : clients_)
        if (fd >= 0) close(fd);
    if (signal_fd_ >= 0) close(signal_fd_);
}

int Daemon::run() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0) {
        say("kivod: signals can not be taken: %s", std::strerror(errno));
        return 1;
    }
    for (const std::int64_t id : queue_.recover(now_seconds())) {
        std::error_code ec;
        std::filesystem::remove_all(job_folder(options_.state, id), ec);
    }
    say("kivod: serving %zu port%s, state in %s", ports_.size(), ports_.size() == 1 ? "" : "s", options_.state.c_str());
    take_spool();
    schedule_unless_refused();
    while (true) {
        push_web_marks();
        const bool children =
            std::any_of(ports_.begin(), ports_.end(), [](const auto& p) { return p->kind != Port::Kind::none; }) ||
            !preparations_.empty() || !mailers_.empty();
        if (stopping_ && !children) break;
        std::vector<pollfd> fds;
        fds.push_back({signal_fd_, POLLIN, 0});
        if (options_.web_fd >= 0)
            fds.push_back({options_.web_fd, static_cast<short>(POLLIN | (web_out_.empty() ? 0 : POLLOUT)), 0});
        if (!stopping_ && now_ms() >= accept_paused_until_ms_) fds.push_back({options_.listen_fd, POLLIN, 0});
        for (auto& [fd, c] : clients_)
            if (fd >= 0)
                fds.push_back(
                    {fd, static_cast<short>((c->preparing ? 0 : POLLIN) | (c->out.empty() ? 0 : POLLOUT)), 0});
        for (auto& p : ports_)
            if (p->child.report_fd >= 0) fds.push_back({p->child.report_fd, POLLIN, 0});
        for (auto& p : preparations_)
            if (p->child.report_fd >= 0) fds.push_back({p->child.report_fd, POLLIN, 0});
        const int n = poll(fds.data(), fds.size(), poll_timeout_ms());
        if (n < 0 && errno != EINTR) {
            say("kivod: poll: %s", std::strerror(errno));
            return 1;
        }
        for (const pollfd& f : fds) {
            if (f.revents == 0) continue;
            if (f.fd == signal_fd_) {
                on_signal();
            } else if (f.fd == options_.web_fd) {
                if ((f.revents & POLLOUT) != 0) flush_web();
                if ((f.revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_web();
            } else if (f.fd == options_.listen_fd) {
                accept_client();
            } else if (auto it = clients_.find(f.fd); f.fd >= 0 && it != clients_.end()) {
                Client& c = *it->second;
                if ((f.revents & POLLOUT) != 0 && !c.out.empty()) {
                    const ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                    if (w > 0) {
                        c.out.erase(0, static_cast<std::size_t>(w));
                        c.last_heard_ms = now_ms();
                    }
                    if (w < 0 && errno != EAGAIN && errno != EINTR) c.close_when_sent = true, c.out.clear();
                }
                if ((f.revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_client(c);
                if (c.close_when_sent && c.out.empty()) {
                    close(c.fd);
                    clients_.erase(it);
                }
            } else {
                for (auto& p : ports_)
                    if (p->child.report_fd == f.fd) read_port(*p);
                for (auto& p : preparations_)
                    if (p->child.report_fd == f.fd && !drain(f.fd, p->output)) {
                        close(p->child.report_fd);
                        p->child.report_fd = -1;
                    }
            }
        }
        records_.apply_waiting();
        check_watchdogs();
        retry_mails();
        close_idle_clients();
        start_admitted();
        take_spool_files();
        schedule_unless_refused();
    }
    if (!records_.apply_waiting())
        say("kivod: %zu reports of calls could not be stored; their jobs go on from the last page stored",
            records_.waiting());
    for (const WaitingMail& m : waiting_mails_)
        say("kivod: %s: not mailed: no process for it before the stop", m.what.c_str());
    end_web();
    say("kivod: stopped");
    return 0;
}

// A client that sends nothing more, stuck in the middle of a frame or not
// reading its answer, is closed after a few seconds: it holds a descriptor
// and a buffer. One waiting for a job's end or for its preparation is not
// idle.
void Daemon::close_idle_clients() {
    const std::int64_t now = now_ms();
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = *it->second;
        if (c.fd >= 0 && !c.preparing && c.waiting_for == 0 && now - c.last_heard_ms > client_idle_ms) {
            close(c.fd);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Daemon::has_client_sockets() const {
    return std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return c.first >= 0; });
}

int Daemon::poll_timeout_ms() {
    // A store refusing writes is tried again every second.
    if (stopping_ || records_.waiting() > 0 || store_alarm_.refusing()) return 1000;
    // Idle clients are looked for every second while any is connected.
    const int idle_check = has_client_sockets() ? 1000 : -1;
    int timeout = due_timeout_ms();
    timeout = timeout < 0 ? idle_check : idle_check < 0 ? timeout : std::min(timeout, idle_check);
    const int ports = port_timeout_ms();
    return timeout < 0 ? ports : ports < 0 ? timeout : std::min(timeout, ports);
}

// The next port event on the timer: a watchdog's limit, a rest's end.
int Daemon::port_timeout_ms() {
    const std::int64_t now = now_ms();
    std::optional<std::int64_t> next;
    const auto consider = [&next](std::int64_t at) { next = next ? std::min(*next, at) : at; };
    for (auto& p : ports_) {
        if (p->kind != Port::Kind::none) {
            if (const auto at = p->watchdog.next_ms()) consider(*at);
        } else if (p->rest.resting(now)) {
            consider(p->rest.until_ms());
        }
    }
    if (!waiting_mails_.empty()) consider(waiting_mails_.front().at_ms);
    if (!next) return -1;
    return static_cast<int>(std::clamp<std::int64_t>(*next - now + 1, 0, 24 * 3600 * 1000));
}

int Daemon::due_timeout_ms() {
    // The listener left out for a moment comes back by the timer.
    const std::int64_t paused = accept_paused_until_ms_ - now_ms();
    if (paused > 0) return static_cast<int>(std::min<std::int64_t>(paused + 1, 1000));
    std::optional<std::int64_t> due;
    try {
        due = queue_.next_due();
    } catch (const StoreError& e) {
        store_alarm_.refused(e.what());
        return 1000;
    }
    if (!due) return -1;
    const std::int64_t wait = *due * 1000 - now_ms();
    // Due now but no port free: a port that frees itself wakes the loop.
    if (wait <= 0) return -1;
    return static_cast<int>(std::min<std::int64_t>(wait + 1, 24 * 3600 * 1000));
}

void Daemon::on_signal() {
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) continue;
        if (!stopping_) say("kivod: %s, ending", strsignal(static_cast<int>(info.ssi_signo)));
        begin_stop();
    }
    reap_children();
}

void Daemon::begin_stop() {
    stopping_ = true;
    for (auto& p : ports_)
        if (p->kind != Port::Kind::none) kill(p->child.pid, SIGTERM);
    for (auto& p : preparations_)
        if (p->child.pid > 0) kill(p->child.pid, SIGTERM);
    // Those still waiting for their turn end now, as cut ones do.
    for (auto it = preparations_.begin(); it != preparations_.end();) {
        if ((*it)->child.pid > 0) {
            ++it;
            continue;
        }
        admission_.finished((*it)->ticket);
        finish_preparation(**it, 0);
        it = preparations_.erase(it);
    }
    admitted_.clear();
}

void Daemon::reap_children() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == options_.web_pid) {
            options_.web_pid = -1;
            // At a stop of the whole service it may end first, unasked.
            if (!stopping_)
                say("kivod: the web page's process ended (%s %d); the page is gone until kivod starts again",
                    WIFSIGNALED(status) ? "signal" : "status",
                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        }
        mailers_.erase(std::remove(mailers_.begin(), mailers_.end(), pid), mailers_.end());
        for (auto& p : ports_)
            if (p->kind != Port::Kind::none && p->child.pid == pid) port_child_ended(*p, status);
        for (auto it = preparations_.begin(); it != preparations_.end(); ++it) {
            if ((*it)->child.pid != pid) continue;
            Preparation& prep = **it;
            if (prep.child.report_fd >= 0) {
                drain(prep.child.report_fd, prep.output);
                close(prep.child.report_fd);
                prep.child.report_fd = -1;
            }
            finish_preparation(prep, status);
            for (std::uint64_t t : admission_.finished(prep.ticket)) admitted_.push_back(t);
            preparations_.erase(it);
            break;
        }
    }
}

// ---- ports ------------------------------------------------------------------

void Daemon::read_port(Port& p) {
    const bool open = drain(p.child.report_fd, p.buffer);
    std::size_t nl;
    while ((nl = p.buffer.find('\n')) != std::string::npos) {
        const std::string line = p.buffer.substr(0, nl);
        p.buffer.erase(0, nl + 1);
        take_report(p, line);
    }
    if (!open) {
        close(p.child.report_fd);
        p.child.report_fd = -1;
    }
}

void Daemon::take_report(Port& p, const std::string& line) {
    const std::optional<ChildReport> report = read_child_report(line);
    if (!report) return;
    if (line_take_report(p.status, *report, now_ms())) lines_changed_ = jobs_changed_ = true;
    if (p.kind == Port::Kind::receiver) {
        if (report->kind == ChildReport::Kind::call) {
            p.answering = true;
            p.rest.worked();
            p.watchdog.arm(now_ms(), limit_received_call_ms);
            say("kivod: %s: answering a call", p.device.c_str());
        } else if (report->kind == ChildReport::Kind::idle) {
            p.answering = false;
            if (p.yielding)
                p.watchdog.arm(now_ms(), limit_yield_ms);
            else
                p.watchdog.disarm();
        } else if (report->kind == ChildReport::Kind::received) {
            fax_received(report->name);
            received_changed_ = true;
        }
        return;
    }
    if (p.kind != Port::Kind::sender) return;
    p.watchdog.arm(now_ms(), p.page_limit_ms);
    if (report->kind == ChildReport::Kind::connected) {
        records_.connected(p.job.id, p.job.attempt);
    } else if (report->kind == ChildReport::Kind::page) {
        records_.page(p.job.id, p.job.attempt, report->page);
    } else if (report->kind == ChildReport::Kind::end) {
        p.stage = report->stage;
    }
}

void Daemon::port_child_ended(Port& p, int status) {
    if (p.child.report_fd >= 0) {
        drain(p.child.report_fd, p.buffer);
        p.buffer += '\n';
        read_port(p);
        if (p.child.report_fd >= 0) close(p.child.report_fd);
        p.child.report_fd = -1;
    }
    const Port::Kind kind = p.kind;
    const bool yielding = p.yielding;
    const bool timed_out = p.watchdog.fired();
    p.kind = Port::Kind::none;
    p.child = Child{};
    p.buffer.clear();
    p.yielding = p.answering = false;
    p.watchdog = CallWatchdog{};
    if (kind != Port::Kind::sender) {
        // A receiver ends only when asked: on its own, its port failed.
        const bool failed = !stopping_ && !yielding && !timed_out;
        if (failed) rest_port(p, "its receiver ended");
        line_ended(p.status, failed ? "its receiver ended" : timed_out ? "the receiver reported nothing for too long" : "",
                   p.rest.resting(now_ms()), now_ms());
        lines_changed_ = true;
        return;
    }
    CallOutcome outcome;
    std::string reason;
    if (timed_out) {
        outcome = stopping_ ? CallOutcome::interrupted : CallOutcome::failed;
        reason = "the call reported nothing for too long";
    } else if (p.stage >= 0) {
        outcome = outcome_of_stage(p.stage);
        if (outcome == CallOutcome::interrupted && !stopping_) outcome = CallOutcome::failed;
    } else if (stopping_) {
        outcome = CallOutcome::interrupted;
    } else {
        outcome = CallOutcome::failed;
        reason = WIFSIGNALED(status) ? std::string("the call's process was killed by ") + strsignal(WTERMSIG(status))
                                     : "the call's process ended without a result";
    }
    // A port failure rests the port and sends the job back to the queue
    // at once, for another port; a call past the modem's start shows the
    // port works.
    if (outcome == CallOutcome::port_trouble && !timed_out)
        rest_port(p, "the port or its modem failed");
    else if (p.stage >= 0)
        p.rest.worked();
    p.stage = -1;
    line_ended(p.status, line_error(outcome, reason), p.rest.resting(now_ms()), now_ms());
    lines_changed_ = jobs_changed_ = true;
    records_.finish(p.job.id, p.job.attempt, outcome, reason, options_.policy, now_seconds());
}

void Daemon::rest_port(Port& p, const char* why) {
    const std::int64_t pause = p.rest.failed(now_ms());
    say("kivod: %s: %s; not used for %lld s", p.device.c_str(), why, static_cast<long long>(pause / 1000));
}

// Ends each port's child that reported nothing for longer than its call
// allows: SIGTERM, then SIGKILL (a stopped process takes only that one).
void Daemon::check_watchdogs() {
    const std::int64_t now = now_ms();
    for (auto& p : ports_) {
        if (p->kind == Port::Kind::none) continue;
        const CallWatchdog::Action a = p->watchdog.due(now);
        if (a == CallWatchdog::Action::terminate) {
            say("kivod: %s: the %s reported nothing for too long; ending it", p->device.c_str(),
                p->kind == Port::Kind::sender ? "call" : "receiver");
            kill(p->child.pid, SIGTERM);
        } else if (a == CallWatchdog::Action::kill) {
            kill(p->child.pid, SIGKILL);
        }
    }
}

// The store took an attempt's end.
void Daemon::attempt_ended(const Job& job) {
    jobs_changed_ = true;
    say("kivod: job %lld: %s (%s), %d of %d pages confirmed", static_cast<long long>(job.id), job_state_name(job.state),
        job.reason.c_str(), job.pages_confirmed, job.pages);
    if (job_state_final(job.state)) job_ended(job);
}

void Daemon::schedule_unless_refused() {
    try {
        schedule();
    } catch (const StoreError& e) {
        store_alarm_.refused(e.what());
    }
}

void Daemon::schedule() {
    if (stopping_) return;
    const std::int64_t now = now_seconds();
    const std::int64_t now_precise = now_ms();
    for (auto& p : ports_) {
        if (p->kind != Port::Kind::none || p->rest.resting(now_precise)) continue;
        if (p->rest.back(now_precise)) say("kivod: %s: in use again", p->device.c_str());
        if (std::optional<Job> job = queue_.claim(p->device, now))
            start_sender(*p, *job);
        else
            start_receiver(*p);
    }
    // Receivers give their ports up for due jobs, one port per job that
    // could start; a receiver in a call finishes it first.
    int wanted = queue_.due_count(now);
    for (auto& p : ports_)
        if (p->kind == Port::Kind::receiver && p->yielding) --wanted;
    for (auto& p : ports_) {
        if (wanted <= 0) break;
        if (p->kind != Port::Kind::receiver || p->yielding || p->answering) continue;
        say("kivod: %s: wanted for a job", p->device.c_str());
        kill(p->child.pid, SIGUSR1);
        p->yielding = true;
        p->watchdog.arm(now_precise, limit_yield_ms);
        --wanted;
    }
}

void Daemon::start_sender(Port& p, const Job& job) {
    SendChildJob s;
    s.folder = job_folder(options_.state, job.id);
    s.number = job.number;
    s.first_page = job.pages_confirmed + 1;
    s.pages = job.pages;
    s.device = p.device;
    s.call_output = s.folder + "/call-" + std::to_string(job.attempt) + ".txt";
    s.log_path = options_.log_path;
    s.config = options_.config;
    s.fine = job.fine;
    s.one_dimensional_only = job.one_dimensional_only;
    p.job = job;
    p.stage = -1;
    p.child = start_child([&](int fd) { return run_send_child(s, fd); });
    if (p.child.pid < 0) {
        rest_port(p, "no process for a call");
        records_.finish(job.id, job.attempt, CallOutcome::port_trouble, "no process for the call", options_.policy,
                        now_seconds());
        return;
    }
    p.kind = Port::Kind::sender;
    line_call_started(p.status, job.id, job.owner, job.number, now_ms());
    lines_changed_ = jobs_changed_ = true;
    std::int64_t largest = 0;
    for (int n = s.first_page; n <= job.pages; ++n) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(s.folder + "/" + job_page_name(n), ec);
        if (!ec) largest = std::max(largest, static_cast<std::int64_t>(size));
    }
    p.page_limit_ms = limit_per_page_ms(largest);
    p.watchdog.arm(now_ms(), limit_before_connect_ms(options_.config.wait_time));
    say("kivod: %s: job %lld to %s, from page %d of %d (attempt %d)", p.device.c_str(), static_cast<long long>(job.id),
        job.number.c_str(), s.first_page, job.pages, job.attempt);
}

void Daemon::start_receiver(Port& p) {
    ReceiveChildPort r;
    r.device = p.device;
    r.received_folder = received_folder(options_.state);
    r.log_path = options_.log_path;
    r.fax_command = options_.fax_command;
    r.rings = options_.rings;
    r.config = options_.receive_config;
    p.child = start_child([&](int fd) { return run_receive_child(r, fd); });
    if (p.child.pid >= 0)
        p.kind = Port::Kind::receiver;
    else
        rest_port(p, "no process for its receiver");
}

// ---- received faxes ----------------------------------------------------------

// Every received fax that left a folder passes here once, its record
// (received/NAME/fax.json) written.
void Daemon::fax_received(const std::string& name) {
    if (!is_call_folder_name(name)) return;
    const std::optional<ReceivedFax> fax = read_received_fax(received_fax_folder(options_.state, name));
    if (!fax) {
        say("kivod: received/%s: no record of the fax", name.c_str());
        return;
    }
    say("kivod: received/%s: %d page%s, %s", name.c_str(), fax->pages, fax->pages == 1 ? "" : "s", fax->status.c_str());
    if (options_.mail.to.empty()) return;
    const std::string folder = received_fax_folder(options_.state, name);
    start_mail("received/" + name, [this, fax = *fax, folder](std::string& error) {
        OutgoingMail mail;
        return fax_mail(fax, folder, options_.mail.from, options_.mail.to, mail, error) &&
               send_mail(options_.mail, mail, error);
    });
}

// A finished job's report: to the address it was submitted with, else,
// when kivod sends mail at all, to its owner's local account.
void Daemon::report_job(const Job& job) {
    std::string to = job.report_to;
    if (to.empty()) {
        if (!options_.mail.on) return;
        const passwd* pw = getpwuid(job.owner);
        if (pw == nullptr) {
            say("kivod: job %lld: no report: its owner %u has no account", static_cast<long long>(job.id), job.owner);
            return;
        }
        to = pw->pw_name;
    }
    const std::vector<Attempt> attempts = queue_.attempts(job.id);
    const std::string first_page = job_folder(options_.state, job.id) + "/" + job_page_name(1);
    start_mail("job " + std::to_string(job.id) + " report to " + to, [this, job, attempts, first_page,
                                                                      to](std::string& error) {
        return send_mail(options_.mail, job_report(job, attempts, first_page, options_.mail.from, to), error);
    });
}

// The mail is built and handed to the mail server in a child of its own,
// so that neither a slow mail server nor a large PDF holds up the loop; the
// child tells in kivod's log whether it was sent. A mail not sent loses
// nothing: the fax stays in received/, the job in the queue. One whose
// process could not start is tried again on the loop's timer.
void Daemon::start_mail(const std::string& what, std::function<bool(std::string& error)> send) {
    try_mail(WaitingMail{what, std::move(send), 0, 0});
}

void Daemon::try_mail(WaitingMail mail) {
    const std::string& what = mail.what;
    const auto& send = mail.send;
    const pid_t pid = start_child_process(ChildSetup{}, [&] {
        std::string error;
        if (send(error)) {
            say("kivod: %s: mailed", what.c_str());
            return 0;
        }
        say("kivod: %s: not mailed: %s", what.c_str(), error.c_str());
        return 1;
    });
    if (pid < 0) {
        ++mail.tries;
        if (mail.tries >= mail_tries || waiting_mails_.size() >= max_waiting_mails || stopping_) {
            say("kivod: %s: not mailed: no process for it (%d tries)", what.c_str(), mail.tries);
            return;
        }
        mail.at_ms = now_ms() + mail_retry_ms;
        waiting_mails_.push_back(std::move(mail));
        return;
    }
    mailers_.push_back(pid);
}

void Daemon::retry_mails() {
    const std::int64_t now = now_ms();
    std::deque<WaitingMail> due;
    while (!waiting_mails_.empty() && waiting_mails_.front().at_ms <= now) {
        due.push_back(std::move(waiting_mails_.front()));
        waiting_mails_.pop_front();
    }
    for (WaitingMail& m : due) try_mail(std::move(m));
}

// ---- jobs that end -----------------------------------------------------------

void Daemon::job_ended(const Job& job) {
    jobs_changed_ = true;
    for (auto& [fd, c] : clients_) {
        if (c->waiting_for != job.id) continue;
        c->waiting_for = 0;
        // The idle clock starts at the answer: a wait longer than the idle
        // limit must not have its answer dropped before it is sent.
        c->last_heard_ms = now_ms();
        reply(*c, text_of(json{{"ok", true}, {"job", job_json(job)}}));
        c->close_when_sent = true;
    }
    report_job(job);
    if (job.notify.empty()) return;
    if (geteuid() != 0 && geteuid() != job.owner) {
        say("kivod: job %lld: its command is not run: kivod runs neither as root nor as its owner",
            static_cast<long long>(job.id));
        return;
    }
    // The owner's command, run with the owner's rights only: kivod never
    // runs a client's program as itself. It is a program of its own, not
    // ended with kivod; reaped with the other children.
    const std::string id = std::to_string(job.id), pages = std::to_string(job.pages_confirmed),
                      total = std::to_string(job.pages);
    ChildSetup setup;
    setup.user = job.owner;
    setup.ends_with_parent = false;
    start_child_process(setup, [&] {
        execl(job.notify.c_str(), job.notify.c_str(), id.c_str(), job_state_name(job.state), job.number.c_str(),
              pages.c_str(), total.c_str(), job.reason.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
}

// ---- clients -----------------------------------------------------------------

void Daemon::accept_client() {
    const int fd = accept4(options_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // No descriptor left: the waiting client stays in the backlog, and
        // the listener is left out of the poll for a moment rather than
        // reported ready again at once, for ever.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            say("kivod: a client can not be taken now: %s", std::strerror(errno));
            accept_paused_until_ms_ = now_ms() + accept_pause_ms;
        }
        return;
    }
    const std::optional<Peer> peer = socket_peer(fd);
    if (!peer) {
        close(fd);
        return;
    }
    // Clients are capped in all and per user, so that one user's
    // connections can not take every descriptor; one over is told so.
    std::size_t all = 0, theirs = 0;
    for (const auto& [other_fd, other] : clients_) {
        if (other_fd < 0) continue;
        ++all;
        if (other->peer.uid == peer->uid) ++theirs;
    }
    if (all >= max_clients || theirs >= max_clients_per_user) {
        const std::string busy = frame(error_json("kivod has too many clients; try again later", true));
        if (send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            // The answer is a courtesy: the connection is closed either way.
        }
        close(fd);
        return;
    }
    auto c = std::make_unique<Client>();
    c->serial = ++client_serial_;
    c->fd = fd;
    c->peer = *peer;
    c->last_heard_ms = now_ms();
    clients_[fd] = std::move(c);
}

// An answer starts the client's time to read it afresh: one that waited
// long for a job's end is not idle when the end comes.
void Daemon::reply(Client& c, const std::string& payload) {
    c.out += frame(payload);
    c.last_heard_ms = now_ms();
}

void Daemon::read_client(Client& c) {
    char chunk[65536];
    while (true) {
        const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            c.in.append(chunk, static_cast<std::size_t>(n));
            c.last_heard_ms = now_ms();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // The client went away: a submission it did not finish is dropped;
        // a preparation under way still ends with its job kept.
        c.close_when_sent = true;
        c.out.clear();
        c.waiting_for = 0;
        break;
    }
    take_client_frames(c);
}

// Whatever a client sent, only that client is answered with an error and
// closed: no exception from reading its bytes leaves the loop.
void Daemon::take_client_frames(Client& c) {
    try {
        take_frames(c);
    } catch (const json::exception& e) {
        say("kivod: a client's request could not be read: %s", e.what());
        c.files_expected = 0;
        c.files.clear();
        reply(c, error_json("a request kivod can not read"));
        c.close_when_sent = true;
    }
}

void Daemon::take_frames(Client& c) {
    while (!c.close_when_sent && !c.preparing) {
        std::string error;
        std::optional<std::string> payload = take_frame(c.in, error);
        if (!error.empty()) {
            reply(c, error_json(error));
            c.close_when_sent = true;
            break;
        }
        if (!payload) break;
        try {
            if (c.files_expected > 0) {
                c.files.push_back(std::move(*payload));
                if (static_cast<int>(c.files.size()) == c.files_expected) start_preparation(c);
                continue;
            }
            handle_request(c, *payload);
        } catch (const StoreError& e) {
            // Nothing was changed: a client that can sends it again later.
            store_alarm_.refused(e.what());
            c.preparing = false;
            c.files.clear();
            reply(c, error_json("kivod can not store it now; try again later", true));
            c.close_when_sent = true;
            break;
        }
    }
}

void Daemon::handle_request(Client& c, const std::string& payload) {
    Request request;
    std::string read_error;
    if (!read_request(payload, request, read_error)) {
        reply(c, error_json(printable(read_error)));
        c.close_when_sent = true;
        return;
    }
    const std::string& op = request.op;
    const auto job_id = [&]() -> std::int64_t { return request.job; };
    // A job that is not the asker's is told of as no job at all.
    const auto visible = [&](std::int64_t id) -> std::optional<Job> {
        std::optional<Job> j = queue_.job(id);
        if (j && !may_see(c.peer, j->owner)) return std::nullopt;
        return j;
    };
    if (op == "send") {
        const std::string& number = request.number;
        if (!dialable(number)) {
            reply(c, error_json(bad_number_message()));
            c.close_when_sent = true;
            return;
        }
        if (!request.notify.empty() && request.notify[0] != '/') {
            reply(c, error_json("the command to run must be named by its full path"));
            c.close_when_sent = true;
            return;
        }
        // The report address goes into a mail header: one address, as the
        // mail library reads it, kept in its plain form.
        std::string report_to, error;
        if (!request.report_to.empty() && !parse_one_mail_address(request.report_to, report_to, error)) {
            reply(c, error_json("report_to: " + printable(error)));
            c.close_when_sent = true;
            return;
        }
        if (!report_to.empty() && !may_report_to(options_.report_senders, c.peer.uid, report_to)) {
            reply(c, error_json("report_to: only the mail gateway may name the report's address"));
            c.close_when_sent = true;
            return;
        }
        request.report_to = report_to;
        c.files_expected = static_cast<int>(request.files.size());
        c.request = std::move(request);
        return;
    }
    if (op == "find") {
        // Whether a submission arrived, asked after its answer was lost:
        // only the asker's own submissions are found.
        const std::optional<Job> j = queue_.submitted_job(c.peer.uid, request.submission);
        reply(c, text_of(j ? json{{"ok", true}, {"found", true}, {"job", job_json(*j)}}
                           : json{{"ok", true}, {"found", false}}));
    } else if (op == "list") {
        json jobs = json::array();
        for (const Job& j : queue_.jobs(c.peer.admin ? std::nullopt : std::optional<std::uint32_t>(c.peer.uid)))
            jobs.push_back(live_job_json(j));
        reply(c, text_of(json{{"ok", true}, {"jobs", jobs}}));
    } else if (op == "show") {
        const std::optional<Job> j = visible(job_id());
        if (!j) {
            reply(c, error_json("no job " + std::to_string(job_id())));
        } else {
            json attempts = json::array();
            for (const Attempt& a : queue_.attempts(j->id)) attempts.push_back(attempt_json(a));
            reply(c, text_of(json{{"ok", true}, {"job", live_job_json(*j)}, {"attempts", attempts}}));
        }
    } else if (op == "cancel") {
        cancel_job(c, job_id());
    } else if (op == "web") {
        web_signin_link(c);
    } else if (op == "status") {
        reply(c, text_of(json{{"ok", true}, {"lines", lines_json(c.peer)}}));
    } else if (op == "wait") {
        const std::optional<Job> j = visible(job_id());
        if (!j) {
            reply(c, error_json("no job " + std::to_string(job_id())));
        } else if (job_state_final(j->state)) {
            reply(c, text_of(json{{"ok", true}, {"job", job_json(*j)}}));
        } else {
            c.waiting_for = j->id;
            return;
        }
    } else {
        reply(c, error_json("unknown request " + printable(op)));
    }
    c.close_when_sent = true;
}

// A sign-in link to the web page for the user on the socket.
void Daemon::web_signin_link(Client& c) {
    if (options_.web_fd < 0) return reply(c, error_json("kivod serves no web page"));
    SigninUser user{c.peer.uid, std::to_string(c.peer.uid), c.peer.admin};
    if (const passwd* pw = getpwuid(c.peer.uid)) user.name = pw->pw_name;
    const std::string token = signin_tokens_.issue(user, SigninTokens::Clock::now());
    reply(c, text_of(json{{"ok", true}, {"link", signin_link(options_.web_host, options_.web_port, token)}}));
}

void Daemon::cancel_job(Client& c, std::int64_t id) {
    const std::optional<Job> j = queue_.job(id);
    c.close_when_sent = true;
    if (!j || !may_see(c.peer, j->owner)) {
        reply(c, error_json("no job " + std::to_string(id)));
        return;
    }
    switch (queue_.cancel(id, now_seconds())) {
    case CancelResult::cancelled:
        reply(c, text_of(json{{"ok", true}, {"result", "cancelled"}}));
        if (std::optional<Job> now = queue_.job(id)) job_ended(*now);
        return;
    case CancelResult::in_call:
        for (auto& p : ports_)
            if (p->kind == Port::Kind::sender && p->job.id == id) kill(p->child.pid, SIGTERM);
        reply(c, text_of(json{{"ok", true}, {"result", "ending its call"}}));
        return;
    case CancelResult::ended: reply(c, error_json("job " + std::to_string(id) + " has already ended")); return;
    case CancelResult::not_found: reply(c, error_json("no job " + std::to_string(id))); return;
    }
}

void Daemon::start_preparation(Client& c) {
    c.files_expected = 0;
    const Request& req = c.request;
    // Sent again (its answer was lost): answered with the job it made.
    if (const std::optional<Job> earlier = queue_.submitted_job(c.peer.uid, req.submission)) {
        c.files.clear();
        reply(c, text_of(json{{"ok", true}, {"job", earlier->id}, {"pages", earlier->pages}}));
        c.close_when_sent = true;
        return;
    }
    c.preparing = true;
    auto prep = std::make_unique<Preparation>();
    prep->client = c.serial;
    prep->names = req.files;
    prep->job = queue_.reserve(c.peer.uid, now_seconds());
    prep->folder = job_folder(options_.state, prep->job);
    NewJob& nj = prep->new_job;
    nj.number = req.number;
    nj.owner = c.peer.uid;
    nj.notify = req.notify;
    nj.report_to = req.report_to;
    nj.submission = req.submission;
    nj.fine = req.options.fine;
    nj.one_dimensional_only = req.options.one_d;
    PrepareJob pj;
    pj.folder = prep->folder;
    pj.files = static_cast<int>(c.files.size());
    pj.fine = nj.fine;
    pj.fax_file = req.options.fax_file;
    pj.dither = req.options.dither;
    pj.max_pages = options_.max_pages;
    pj.config = options_.config;
    // The documents under kivod's own names, in a folder of its own: no
    // name a client gave becomes a path.
    std::error_code ec;
    std::filesystem::remove_all(prep->folder, ec);
    bool stored = std::filesystem::create_directories(prep->folder, ec);
    for (std::size_t i = 0; stored && i < c.files.size(); ++i) {
        const std::string path = prep->folder + "/" + stored_document_name(static_cast<int>(i) + 1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        stored = fd >= 0 && write(fd, c.files[i].data(), c.files[i].size()) == static_cast<ssize_t>(c.files[i].size());
        if (fd >= 0) close(fd);
    }
    std::uint64_t bytes = 0;
    for (const std::string& f : c.files) bytes += f.size();
    c.files.clear();
    prep->work = pj;
    std::string refusal = "the documents could not be stored";
    if (!stored || !admit_preparation(*prep, c.peer.uid, bytes, refusal)) {
        queue_.discard(prep->job);
        std::filesystem::remove_all(prep->folder, ec);
        c.preparing = false;
        reply(c, error_json(refusal, true));
        c.close_when_sent = true;
        return;
    }
    preparations_.push_back(std::move(prep));
}

void Daemon::finish_preparation(Preparation& p, int status) {
    Client* c = nullptr;
    for (auto& [fd, client] : clients_)
        if (p.client != 0 && client->serial == p.client) c = client.get();
    const bool made = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !stopping_;
    int pages = made ? count_prepared_pages(p.folder) : 0;
    std::string refused = pages > 0 ? "" : with_user_names(last_line(p.output), p.names);
    if (p.web_done && pages > options_.max_pages) {
        refused = "the documents make " + std::to_string(pages) + " pages; a fax from the web page has at most " +
                  std::to_string(options_.max_pages);
        pages = 0;
    }
    if (p.preview) {
        p.web_done(0, pages, refused);
        return;
    }
    std::string answer;
    bool store_refused = false;
    bool duplicate = false;
    if (pages > 0) {
        p.new_job.pages = pages;
        const std::int64_t now = now_seconds();
        p.new_job.kill_time = now + kill_after_seconds;
        try {
            // The same submission sent twice at once: the first one made
            // stays the only job, and this one is answered with it.
            if (const std::optional<Job> earlier = queue_.submitted_job(p.new_job.owner, p.new_job.submission)) {
                queue_.discard(p.job);
                std::error_code ec;
                std::filesystem::remove_all(p.folder, ec);
                p.job = earlier->id;
                pages = earlier->pages;
                duplicate = true;
            } else {
                queue_.submit(p.job, p.new_job, now);
                jobs_changed_ = true;
            }
            store_alarm_.taken();
        } catch (const StoreError& e) {
            store_alarm_.refused(e.what());
            store_refused = true;
            refused = "kivod can not store it now; try again later";
            pages = 0;
        }
    }
    if (pages > 0 && duplicate) {
        say("kivod: job %lld: the same submission again, not queued twice", static_cast<long long>(p.job));
        answer = text_of(json{{"ok", true}, {"job", p.job}, {"pages", pages}});
    } else if (pages > 0) {
        say("kivod: job %lld queued: %d page%s to %s", static_cast<long long>(p.job), pages, pages == 1 ? "" : "s",
            p.new_job.number.c_str());
        answer = text_of(json{{"ok", true}, {"job", p.job}, {"pages", pages}});
    } else {
        // A reservation the store could not drop now is dropped at the
        // next start.
        try {
            queue_.discard(p.job);
        } catch (const StoreError&) {}
        std::error_code ec;
        std::filesystem::remove_all(p.folder, ec);
        answer = error_json(refused);
        // Stopped, not refused: the documents were never judged, and a
        // client that can (the mail gateway) sends them again later.
        if (stopping_) answer = error_json("kivod is stopping", true);
        if (store_refused) answer = error_json(refused, true);
    }
    if (p.web_done) p.web_done(pages > 0 ? p.job : 0, pages, refused);
    if (c == nullptr) return;
    c->preparing = false;
    if (c->fd < 0) {
        // A submission kept while kivod was down: done with, one way or
        // the other, only now.
        say("kivod: kept submission %s: %s", c->spool_file.c_str(),
            pages > 0 ? ("job " + std::to_string(p.job)).c_str() : answer.c_str());
        // Cut by kivod stopping, it stays for the next start.
        // Refused by the store, likewise.
        if (!stopping_ && !store_refused) unlink(c->spool_file.c_str());
        clients_.erase(c->fd);
        return;
    }
    reply(*c, answer);
    c->close_when_sent = true;
}

// A kept submission that is not whole and valid is moved aside to
// spool/rejected/ for the admin, with one line in the log: it never stops a
// start, and is never taken again.
void Daemon::reject_spool_file(const std::string& path, const std::string& why) {
    // Everyone may write into spool/: rejected/ is taken only as kivod's
    // own folder, never a link or a folder someone else made there.
    const std::string rejected = rejected_spool_path(options_.state);
    mkdir(rejected.c_str(), 0750);
    struct stat st {};
    const bool own = lstat(rejected.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    const std::string name = path.substr(path.rfind('/') + 1);
    if (own && std::rename(path.c_str(), (rejected + "/" + name).c_str()) == 0) {
        say("kivod: %s moved to %s/: %s", path.c_str(), rejected.c_str(), printable(why).c_str());
        return;
    }
    say("kivod: %s removed (not a submission, and %s/ takes it not): %s", path.c_str(), rejected.c_str(),
        printable(why).c_str());
    unlink(path.c_str());
}

void Daemon::take_spool() {
    const std::string spool = spool_path(options_.state);
    std::error_code ec;
    // Taken in the order they were kept (their names are random).
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> entries;
    for (const auto& e : std::filesystem::directory_iterator(spool, ec)) {
        if (e.path().extension() != ".job") continue;
        std::error_code time_error;
        entries.emplace_back(e.symlink_status(time_error).type() == std::filesystem::file_type::symlink
                                 ? std::filesystem::file_time_type{}
                                 : std::filesystem::last_write_time(e.path(), time_error),
                             e.path().string());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [kept_at, path] : entries) spool_waiting_.push_back(path);
    take_spool_files();
}

// A few kept submissions at a time, the next when one is done with: a
// spool of hundreds is neither forked nor read into memory all at once.
void Daemon::take_spool_files() {
    while (!stopping_ && !spool_waiting_.empty()) {
        const auto in_hand = std::count_if(clients_.begin(), clients_.end(),
                                           [](const auto& c) { return !c.second->spool_file.empty(); });
        if (in_hand >= spool_at_once) return;
        const std::string path = spool_waiting_.front();
        spool_waiting_.pop_front();
        take_spool_file(path);
    }
}

void Daemon::take_spool_file(const std::string& path) {
    // The entry is kivod's to open, in its own folder: never followed
    // through a link, and only a file with one name (not a second name
    // of someone else's file), whose owner is the submitting user.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    std::string content;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
              static_cast<std::uint64_t>(st.st_size) <= max_job_files * (max_frame_bytes + 4u);
    char chunk[65536];
    ssize_t n = 0;
    while (ok && (n = read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<std::size_t>(n));
    if (fd >= 0) close(fd);
    if (!ok) {
        say("kivod: %s passed over: not a kept submission", path.c_str());
        unlink(path.c_str());
        return;
    }
    Submission submission;
    std::string error;
    if (!read_submission(content, submission, error)) {
        reject_spool_file(path, error);
        return;
    }
    // Already a job (kivod ended after queueing it, before removing
    // the file): removed, never queued twice.
    std::optional<Job> earlier;
    try {
        earlier = queue_.submitted_job(static_cast<std::uint32_t>(st.st_uid), submission.request.submission);
    } catch (const StoreError& e) {
        // Kept for the next start: whether it is a job is not known now.
        store_alarm_.refused(e.what());
        return;
    }
    if (earlier) {
        say("kivod: kept submission %s removed: already job %lld", path.c_str(), static_cast<long long>(earlier->id));
        unlink(path.c_str());
        return;
    }
    auto c = std::make_unique<Client>();
    c->serial = ++client_serial_;
    c->fd = -static_cast<int>(c->serial);
    c->peer = Peer{static_cast<std::uint32_t>(st.st_uid), false};
    c->spool_file = path;
    c->in = std::move(content);
    Client& client = *c;
    clients_[client.fd] = std::move(c);
    take_client_frames(client);
    if (!client.preparing) {
        // Read whole, but refused (a bad number, say): its answer says why.
        AnswerStatus status;
        status.error = "not a whole submission";
        std::string rest = client.out;
        std::string frame_error;
        if (std::optional<std::string> answer = take_frame(rest, frame_error))
            status = answer_status(json::parse(*answer, nullptr, false));
        if (status.ok) {
            say("kivod: kept submission %s removed: already a job", path.c_str());
            unlink(path.c_str());
        } else if (status.again) {
            // kivod's own trouble (the store refused): kept for the next start.
            say("kivod: kept submission %s left for later: %s", path.c_str(), printable(status.error).c_str());
        } else {
            reject_spool_file(path, status.error);
        }
        clients_.erase(client.fd);
    }
}

// ---- the web page's calls (on the loop's thread) -------------------------------

bool Daemon::start_prepare_child(Preparation& p, int files, std::string& refusal) {
    p.work.folder = p.folder;
    p.work.files = files;
    p.work.max_pages = options_.max_pages;
    p.work.config = options_.config;
    // The web page's documents, charged to kivod's own user as it owns them.
    std::uint64_t bytes = 0;
    for (int i = 1; i <= files; ++i) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(p.folder + "/" + stored_document_name(i), ec);
        if (!ec) bytes += size;
    }
    refusal = "the documents could not be prepared";
    return admit_preparation(p, geteuid(), bytes, refusal);
}

// Every preparation asks its turn: it starts now, waits for one to end
// (started then by start_admitted), or is refused for now, over its user's
// budget, with `refusal` saying so.
bool Daemon::admit_preparation(Preparation& p, std::uint32_t user, std::uint64_t bytes, std::string& refusal) {
    p.ticket = ++ticket_serial_;
    const AdmitAnswer answer = admission_.ask(p.ticket, user, bytes);
    if (answer.verdict == Admit::refused) {
        refusal = answer.refusal;
        return false;
    }
    if (answer.verdict == Admit::wait || launch_preparation(p)) return true;
    for (std::uint64_t t : admission_.finished(p.ticket)) admitted_.push_back(t);
    return false;
}

bool Daemon::launch_preparation(Preparation& p) {
    const PrepareJob pj = p.work;
    p.child = start_child([&](int fd) { return run_prepare_child(pj, fd); });
    return p.child.pid >= 0;
}

void Daemon::start_admitted() {
    while (!admitted_.empty()) {
        const std::uint64_t ticket = admitted_.front();
        admitted_.erase(admitted_.begin());
        const auto it = std::find_if(preparations_.begin(), preparations_.end(),
                                     [&](const auto& p) { return p->ticket == ticket && p->child.pid < 0; });
        if (it == preparations_.end()) {
            for (std::uint64_t t : admission_.finished(ticket)) admitted_.push_back(t);
            continue;
        }
        if (launch_preparation(**it)) continue;
        (*it)->output = "kivod could not start the preparation";
        finish_preparation(**it, 1 << 8);
        for (std::uint64_t t : admission_.finished(ticket)) admitted_.push_back(t);
        preparations_.erase(it);
    }
}

void Daemon::web_preview(const std::string& folder, std::vector<std::string> names, PreparedDone done) {
    if (stopping_) return done(0, 0, "kivod is stopping");
    auto prep = std::make_unique<Preparation>();
    prep->folder = folder;
    prep->preview = true;
    prep->names = std::move(names);
    prep->web_done = std::move(done);
    std::string refusal;
    if (!start_prepare_child(*prep, static_cast<int>(prep->names.size()), refusal))
        return prep->web_done(0, 0, refusal);
    preparations_.push_back(std::move(prep));
}

void Daemon::web_submit(const std::string& folder, std::vector<std::string> names, const std::string& number,
                        bool prepared, std::uint32_t owner, PreparedDone done) {
    if (stopping_) return done(0, 0, "kivod is stopping");
    if (!dialable(number)) return done(0, 0, bad_number_message());
    auto prep = std::make_unique<Preparation>();
    prep->job = queue_.reserve(owner, now_seconds());
    prep->folder = job_folder(options_.state, prep->job);
    prep->names = std::move(names);
    prep->new_job.number = number;
    prep->new_job.owner = owner;
    prep->web_done = std::move(done);
    std::error_code ec;
    std::filesystem::remove_all(prep->folder, ec);
    if (std::rename(folder.c_str(), prep->folder.c_str()) != 0) {
        queue_.discard(prep->job);
        return prep->web_done(0, 0,
                              prepared ? "no such preview (it lasts 15 minutes)" : "the documents could not be stored");
    }
    if (prepared) {
        // A preview's pages, made already: the job is queued at once.
        finish_preparation(*prep, 0);
        return;
    }
    std::string refusal;
    if (!start_prepare_child(*prep, static_cast<int>(prep->names.size()), refusal)) {
        queue_.discard(prep->job);
        std::filesystem::remove_all(prep->folder, ec);
        return prep->web_done(0, 0, refusal);
    }
    preparations_.push_back(std::move(prep));
}

std::vector<Job> Daemon::web_jobs(const Peer& asker) {
    return queue_.jobs(asker.admin ? std::nullopt : std::optional<std::uint32_t>(asker.uid));
}

std::optional<Job> Daemon::web_job(const Peer& asker, std::int64_t id) {
    std::optional<Job> j = queue_.job(id);
    if (j && !may_see(asker, j->owner)) return std::nullopt;
    return j;
}

CancelResult Daemon::web_cancel(const Peer& asker, std::int64_t id) {
    if (!web_job(asker, id)) return CancelResult::not_found;
    const CancelResult r = queue_.cancel(id, now_seconds());
    if (r == CancelResult::cancelled) {
        say("kivod: job %lld cancelled on the web page", static_cast<long long>(id));
        if (std::optional<Job> now = queue_.job(id)) job_ended(*now);
    } else if (r == CancelResult::in_call) {
        for (auto& p : ports_)
            if (p->kind == Port::Kind::sender && p->job.id == id) kill(p->child.pid, SIGTERM);
    }
    return r;
}

RetryResult Daemon::web_retry(const Peer& asker, std::int64_t id) {
    if (!web_job(asker, id)) return RetryResult::not_found;
    const std::int64_t now = now_seconds();
    const RetryResult r = queue_.retry(id, now, now + kill_after_seconds);
    if (r == RetryResult::queued) say("kivod: job %lld queued again on the web page", static_cast<long long>(id));
    jobs_changed_ = true;
    return r;
}

// ---- the lines' status -------------------------------------------------------

json Daemon::lines_json(const Peer& asker) const {
    json lines = json::array();
    for (const auto& p : ports_) lines.push_back(line_status_json(line_status_seen_by(p->status, asker.uid, asker.admin)));
    return lines;
}

// A job as the queue holds it, and while it is in a call, the call's
// phase in place of the reason left from its last attempt.
json Daemon::live_job_json(const Job& job) const {
    json j = job_json(job);
    for (const auto& p : ports_)
        if (p->kind == Port::Kind::sender && p->job.id == job.id) {
            j["phase"] = line_phase_text(p->status);
            j["line"] = p->device;
        }
    return j;
}

// What changed since the last round, told to the web page's process:
// every line's status (it shows each user what they may see), and marks
// that the jobs or the received faxes changed, for it to fetch them.
void Daemon::push_web_marks() {
    if (options_.web_fd >= 0) {
        if (lines_changed_) web_send(json{{"push", "lines"}, {"lines", lines_json(Peer{0, true})}});
        if (jobs_changed_) web_send(json{{"push", "jobs"}});
        if (received_changed_) web_send(json{{"push", "received"}});
    }
    lines_changed_ = jobs_changed_ = received_changed_ = false;
}

// ---- the web page's process --------------------------------------------------

void Daemon::read_web() {
    bool open = drain(options_.web_fd, web_in_);
    // The longest request is a submission's names: a line far beyond that
    // is no request, and the link is closed rather than grown.
    if (web_in_.size() > max_web_line_bytes && web_in_.find('\n') == std::string::npos) {
        say("kivod: the web page's process sent a line of more than %zu bytes; its link is closed", max_web_line_bytes);
        open = false;
        web_in_.clear();
    }
    std::size_t nl;
    while (options_.web_fd >= 0 && (nl = web_in_.find('\n')) != std::string::npos) {
        const std::string line = web_in_.substr(0, nl);
        web_in_.erase(0, nl + 1);
        web_request(line);
    }
    if (!open && options_.web_fd >= 0) {
        close(options_.web_fd);
        options_.web_fd = -1;
        web_in_.clear();
        web_out_.clear();
    }
}

// One request of the web process: {"id": N, "op": ...}, answered with a
// line of the same id (at once, or when its preparation ends).
void Daemon::web_request(const std::string& line) {
    const json r = json::parse(line, nullptr, false);
    if (!r.is_object() || !r.contains("id")) return;
    const json id = r["id"];
    try {
        std::string op, error;
        std::int64_t job = 0;
        if (!read_string_field(r, "op", 16, true, op, error) ||
            !read_int_field(r, "job", 0, INT64_MAX, false, job, error))
            return web_send(json{{"id", id}, {"error", error}});
        // The session's user as the web process tells it: the uid and
        // admin flag of kivod's own sign-in answer, or of the password.
        WebAsker as;
        // Every job operation carries it; a sign-in and a preview touch no job.
        if (op != "signin" && op != "preview" && !read_web_asker(r, as, error))
            return web_send(json{{"id", id}, {"error", error}});
        const Peer asker{as.uid, as.admin};
        const auto done = [this, id](std::int64_t made, int pages, const std::string& refused) {
            web_send(json{{"id", id}, {"job", made}, {"pages", pages}, {"error", refused}});
        };
        if (op == "signin") {
            std::string token;
            if (!read_string_field(r, "token", 2 * SigninTokens::token_bytes, true, token, error))
                return web_send(json{{"id", id}, {"error", error}});
            const std::optional<SigninUser> u = signin_tokens_.redeem(token, SigninTokens::Clock::now());
            web_send(json{{"id", id},
                          {"user", u ? json{{"uid", u->uid}, {"name", u->name}, {"admin", u->admin}} : json(nullptr)}});
        } else if (op == "jobs") {
            json list = json::array();
            for (const Job& j : web_jobs(asker)) list.push_back(live_job_json(j));
            web_send(json{{"id", id}, {"jobs", std::move(list)}});
        } else if (op == "job") {
            const std::optional<Job> j = web_job(asker, job);
            web_send(json{{"id", id}, {"job", j ? live_job_json(*j) : json(nullptr)}});
        } else if (op == "cancel") {
            web_send(json{{"id", id}, {"result", cancel_result_name(web_cancel(asker, job))}});
        } else if (op == "retry") {
            web_send(json{{"id", id}, {"result", retry_result_name(web_retry(asker, job))}});
        } else if (op == "submit" || op == "preview") {
            std::string upload, number;
            std::vector<std::string> names;
            bool prepared = op == "preview";
            if (!read_string_field(r, "upload", max_name_length, true, upload, error) ||
                !read_strings_field(r, "names", max_job_files, max_name_length, false, names, error) ||
                (op == "submit" && (!read_string_field(r, "number", max_name_length, true, number, error) ||
                                    !read_bool_field(r, "prepared", false, prepared, error))))
                return web_send(json{{"id", id}, {"error", error}});
            // An id, never a path: the folder is kivod's own choice.
            const std::string folder = web_upload_folder(options_.state, upload, prepared);
            if (folder.empty()) return web_send(json{{"id", id}, {"error", "not an upload of the web page"}});
            if (op == "submit")
                web_submit(folder, std::move(names), number, prepared, asker.uid, done);
            else
                web_preview(folder, std::move(names), done);
        } else {
            web_send(json{{"id", id}, {"error", "unknown request"}});
        }
    } catch (const json::exception&) {
        web_send(json{{"id", id}, {"error", "a request kivod can not read"}});
    } catch (const StoreError& e) {
        store_alarm_.refused(e.what());
        web_send(json{{"id", id}, {"error", "kivod can not store it now; try again later"}});
    }
}

void Daemon::web_send(const json& line) {
    if (options_.web_fd < 0) return;
    web_out_ += line.dump(-1, ' ', false, json::error_handler_t::replace);
    web_out_ += '\n';
    flush_web();
}

void Daemon::flush_web() {
    while (options_.web_fd >= 0 && !web_out_.empty()) {
        const ssize_t w = send(options_.web_fd, web_out_.data(), web_out_.size(), MSG_NOSIGNAL);
        if (w > 0) {
            web_out_.erase(0, static_cast<std::size_t>(w));
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            // Full: the rest goes when the link can take it. Gone: its
            // end is read as closed.
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) web_out_.clear();
            return;
        }
    }
}

// The web process asked to end with kivod (SIGKILL after five seconds).
void Daemon::end_web() {
    if (options_.web_fd >= 0) {
        close(options_.web_fd);
        options_.web_fd = -1;
    }
    if (options_.web_pid <= 0) return;
    kill(options_.web_pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(options_.web_pid, nullptr, WNOHANG) != 0) {
            options_.web_pid = -1;
            return;
        }
        usleep(10000);
    }
    kill(options_.web_pid, SIGKILL);
    waitpid(options_.web_pid, nullptr, 0);
    options_.web_pid = -1;
}

}  // namespace kivo
