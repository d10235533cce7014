/*
 * Runs kivosip as a child process and keeps the scheduler's view of its channels in step with what
 * kivosip reports. start launches it with stdout and stderr on non-blocking pipes watched by the
 * event loop. read_stream splits those pipes into lines: stdout lines become events through
 * take_event, and stderr lines become log text through take_log. Events set channels_, the
 * per-channel states and dial answers, and push registration, state and media into each link's
 * LineStatus. When the child ends, child_ended drains the pipes and went_down marks the channels
 * offline and idle and plans a restart from SipRestarts; tick performs the restart, or after
 * begin_stop escalates SIGTERM to SIGKILL.
 */
#include "service/sip_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/child_process.h"
#include "service/log_line.h"
#include "service/service_clock.h"

namespace kivo {

namespace {

// The SIP line's own events (not one channel's) are told as the port "sip".
const std::string line_name = "sip";
// A start that failed before kivosip ran is tried again after this.
constexpr std::int64_t start_retry_ms = SipRestarts::first_ms;
// How long after SIGTERM begin_stop waits before tick sends SIGKILL.
constexpr std::int64_t stop_limit_ms = 10000;
// A log line of kivosip's is cut here.
constexpr std::size_t max_log_bytes = 1024;

// What a library's line is about, for counting lines alike together: the
// line up to its last ": " ("sip: msg decode err: Bad message" is a "sip:
// msg decode err"), cut short.
std::string line_kind(const std::string& text) {
    // rfind takes the last ": ", so earlier prefixes stay in the kind. A colon at index 0 would
    // give an empty kind, so the whole text is kept in that case.
    const std::size_t colon = text.rfind(": ");
    std::string kind = colon == std::string::npos || colon == 0 ? text : text.substr(0, colon);
    if (kind.size() > 80) kind.resize(80);
    return kind;
}

// Reads waitpid's status in three cases: a normal exit, a signal named by strsignal, and otherwise
// the raw number.
std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

// Why the line is not registered, in words: the registrar's answer, with
// what it means where that is plain.
std::string registration_text(const SipEvent& e) {
    // Status 0 means no answer came from the registrar. The two listed reasons pass through as
    // they are; any other non-empty reason is appended after "server silent".
    if (e.status == 0) {
        if (e.reason == "server silent" || e.reason == "lost by the server") return e.reason;
        return e.reason.empty() ? "server silent" : "server silent: " + e.reason;
    }
    std::string text = std::to_string(e.status) + (e.reason.empty() ? "" : " " + e.reason);
    // 401 and 407 are SIP's authentication challenges, and registration still failed after one, so
    // the text adds a hint about the credentials.
    if (e.status == 401 || e.status == 407) text += ": wrong user or password";
    return text;
}

// Why kivosip ended, as its exit status tells it (see kivosip(8)).
std::string down_text(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return "cannot listen or open its channels";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return "wrong settings";
    return "kivosip ended, " + exit_text(status);
}

// ringing leaves the switch so its text is built below, adding each number only when present. For
// example, caller 123 and called 456 give "SIP channel ringing from 123 for 456".
std::string channel_text(const SipEvent& e) {
    switch (e.state) {
    case SipChannelState::idle: return "SIP channel idle";
    case SipChannelState::ringing: break;
    case SipChannelState::dialing: return "SIP channel dialing" + (e.called.empty() ? "" : " " + e.called);
    case SipChannelState::call:
        return std::string("SIP channel in a call") + (e.media == SipMedia::t38     ? " over T.38"
                                                       : e.media == SipMedia::audio ? " over G.711"
                                                                                    : "");
    }
    std::string text = "SIP channel ringing";
    if (!e.caller.empty()) text += " from " + e.caller;
    if (!e.called.empty()) text += " for " + e.called;
    return text;
}

// The local time of day at `ms`: "14:05:09".
std::string clock_text(std::int64_t ms) {
    // `ms` counts milliseconds since the epoch. If localtime_r fails, the text stays empty.
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    char text[16] = "";
    if (localtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

}  // namespace

// failures_ counts failed ends in a row and is reset by a clean end or by a run of at least
// steady_ms. After a failure the wait is first_ms doubled failures_-1 times, capped at last_ms, so
// the third failure in a row waits 4 × first_ms when that is under last_ms. The loop stops
// doubling once the cap is reached, which keeps the value from growing without bound.
std::int64_t SipRestarts::ended(bool clean, std::int64_t ran_ms) {
    if (clean || ran_ms >= steady_ms) failures_ = 0;
    if (clean) return first_ms;
    ++failures_;
    std::int64_t wait = first_ms;
    for (int i = 1; i < failures_ && wait < last_ms; ++i) wait *= 2;
    return std::min(wait, last_ms);
}

// SIGTERM, the signal begin_stop sends, and SIGINT count as clean. Any other signal, or a nonzero
// exit, counts as a failure.
bool sip_line_ended_cleanly(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT);
}

// For example, links "/run/kivo" with 2 channels gives "/run/kivo/sip0" and "/run/kivo/sip1".
// take_event compares a ready event's list with this one exactly, order included.
std::vector<std::string> sip_channel_links(const std::string& links, std::size_t channels) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < channels; ++i) paths.push_back(links + "/sip" + std::to_string(i));
    return paths;
}

SipLine::SipLine(EventLoop& loop, Scheduler& scheduler, SipLineSettings settings)
    : loop_(loop), scheduler_(scheduler), settings_(std::move(settings)) {}

// Closes the pipes and removes their watches from the loop; the child itself is not signalled
// here.
SipLine::~SipLine() {
    close_stream(out_fd_);
    close_stream(err_fd_);
}

void SipLine::start() {
    // No second child while one runs, none while stopping, and none before the restart time set by
    // a previous end.
    if (pid_ > 0 || stopping_) return;
    if (restart_at_ms_ >= 0 && now_ms() < restart_at_ms_) return;
    restart_at_ms_ = -1;
    int out[2], err[2];
    // A pipe failure is logged and retried after start_retry_ms by a later tick, not at once.
    if (pipe2(out, O_CLOEXEC) != 0) {
        say_event(line_name, 0, "kivosip can not be started: %s", std::strerror(errno));
        restart_at_ms_ = now_ms() + start_retry_ms;
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        say_event(line_name, 0, "kivosip can not be started: %s", std::strerror(errno));
        close(out[0]);
        close(out[1]);
        restart_at_ms_ = now_ms() + start_retry_ms;
        return;
    }
    ChildSetup setup;
    setup.stdout_fd = out[1];
    setup.stderr_fd = err[1];
    // The child function, which runs in the new process, reads this local copy of the settings.
    const SipLineSettings s = settings_;
    const pid_t pid = start_child_process(setup, [&s] {
        // A process group of its own: a terminal's Ctrl-C is kivod's to
        // take, and kivod ends kivosip in order.
        setpgid(0, 0);
        // stdin becomes /dev/null, so kivosip never reads kivod's input.
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != STDIN_FILENO) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        // execl returns only on failure. The message then goes to the log pipe, and 127, the
        // shell's code for a program that cannot be run, becomes the exit status.
        execl(s.program.c_str(), s.program.c_str(), "-c", s.config_path.c_str(), "--links", s.links.c_str(),
              static_cast<char*>(nullptr));
        std::fprintf(stderr, "kivosip: %s can not be run: %s\n", s.program.c_str(), std::strerror(errno));
        return 127;
    });
    // The parent closes its write ends, so reads see end of file once kivosip has closed its own
    // ends.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        say_event(line_name, 0, "kivosip can not be started: no process");
        restart_at_ms_ = now_ms() + start_retry_ms;
        return;
    }
    // The parent also sets the group, so it exists before a kill(-pid_) can be sent, whichever
    // process runs first.
    setpgid(pid, pid);
    pid_ = pid;
    started_ms_ = now_ms();
    out_fd_ = out[0];
    err_fd_ = err[0];
    // Non-blocking, so read_stream stops at EAGAIN instead of stalling the loop.
    for (const int fd : {out_fd_, err_fd_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    loop_.watch(
        out_fd_, [] { return static_cast<short>(POLLIN); }, [this](short) { read_stream(out_fd_, out_, true); });
    loop_.watch(
        err_fd_, [] { return static_cast<short>(POLLIN); }, [this](short) { read_stream(err_fd_, err_, false); });
    say_event(line_name, 0, "kivosip started (process %d)", static_cast<int>(pid));
}

// While stopping, the due time is the kill deadline, and otherwise the restart time when no child
// runs. The log limit's next report wins when it is earlier. Adding 1 ms makes the loop wake at or
// after the due time; the result is clamped to 0..last_ms, and -1 means no timer.
int SipLine::next_ms() const {
    std::int64_t at = stopping_ ? (pid_ > 0 ? kill_at_ms_ : -1) : (pid_ > 0 ? -1 : restart_at_ms_);
    const std::int64_t dropped_due = outside_lines_.next_due_ms();
    if (dropped_due >= 0 && (at < 0 || dropped_due < at)) at = dropped_due;
    if (at < 0) return -1;
    return static_cast<int>(std::clamp<std::int64_t>(at - now_ms() + 1, 0, SipRestarts::last_ms));
}

// What the pipe holds now, a bounded amount per round, so that kivosip
// never holds the loop up.
void SipLine::read_stream(int& fd, LineReader& reader, bool events) {
    char chunk[4096];
    // At most 16 reads of 4096 bytes per call; whatever is left stays in the pipe for the loop's
    // next poll.
    for (int round = 0; round < 16 && fd >= 0; ++round) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // n == 0 is end of file. Any other error is handled the same way: a partial last line is
        // delivered and the stream is closed.
        if (n <= 0) {
            reader.finish([&](const std::string& line) { events ? take_event(line) : take_log(line); });
            close_stream(fd);
            return;
        }
        reader.take(
            chunk, static_cast<std::size_t>(n),
            [&](const std::string& line) { events ? take_event(line) : take_log(line); },
            [&] {
                say_event(line_name, 0, "a line of kivosip's %s longer than %zu bytes dropped",
                          events ? "events" : "log", max_sip_event_bytes);
            });
    }
}

void SipLine::close_stream(int& fd) {
    // Setting fd to -1 makes later calls, from child_ended or the destructor, do nothing.
    if (fd < 0) return;
    loop_.forget(fd);
    close(fd);
    fd = -1;
}

void SipLine::take_log(const std::string& line) {
    std::string text = printable(line);
    if (text.size() > max_log_bytes) text.resize(max_log_bytes);
    // Empty lines are dropped before they count against the limit.
    if (text.empty()) return;
    // kivosip's own lines begin with its name and are bounded by what it
    // does; any other is a library's, written for what the network sent
    // (libre: one for every malformed datagram), and is limited.
    if (text.rfind("kivosip: ", 0) != 0 && !outside_lines_.take(line_kind(text), now_ms())) return;
    say_event(line_name, 0, "%s", text.c_str());
    // last_words_ keeps the last log line shown, to be added to down_ when the child ends.
    last_words_ = text;
}

void SipLine::report_dropped_lines() {
    // Each due entry tells how many lines of one kind were held back in its window.
    for (const LogLimit::Dropped& d : outside_lines_.due(now_ms()))
        say_event(line_name, 0, "%ld more lines of kivosip's like \"%s: ...\" dropped in %lld s", d.count,
                  d.kind.c_str(), static_cast<long long>(d.window_ms / 1000));
}

std::string SipLine::down_reason() const {
    // Empty means the line is up: kivosip runs and has reported ready.
    if (ready_ && pid_ > 0) return {};
    if (!down_.empty()) return down_;
    return pid_ > 0 ? "kivosip is starting" : "kivosip is not running";
}

void SipLine::take_event(const std::string& line) {
    std::string error;
    const std::optional<SipEvent> e = read_sip_event(line, error);
    if (!e) {
        say_event(line_name, 0, "an event of kivosip's dropped: %s", printable(error).c_str());
        return;
    }
    switch (e->kind) {
    case SipEvent::Kind::ready: {
        // Only the links kivod asked for are ever opened: DIR/sip0, DIR/sip1 ...
        if (e->channels != sip_channel_links(settings_.links, e->channels.size())) {
            say_event(line_name, 0, "an event of kivosip's dropped: channels other than %s/sip0 ...",
                      printable(settings_.links).c_str());
            return;
        }
        // Channels from an earlier ready that are missing from the new list are set offline before
        // the list is replaced.
        for (const std::string& gone : channels_)
            if (std::find(e->channels.begin(), e->channels.end(), gone) == e->channels.end())
                scheduler_.set_offline(gone, true);
        channels_ = e->channels;
        // States and dial answers are reset to one default per channel, keeping their length equal
        // to channels_, which the indexing below relies on.
        channel_states_.assign(channels_.size(), SipEvent{});
        dial_answers_.assign(channels_.size(), std::nullopt);
        scheduler_.add_ports(channels_, true);
        ready_ = true;
        down_.clear();
        // Until a registration event arrives, the channels show "not registered yet". went_down
        // resets registered_, so this text shows again after a restart.
        set_registration(registered_.value_or(false), registered_ ? registration_ : "not registered yet");
        say_event(line_name, 0, "%zu channel%s ready", channels_.size(), channels_.size() == 1 ? "" : "s");
        return;
    }
    case SipEvent::Kind::confirmed:
        set_confirmed();
        return;
    case SipEvent::Kind::registration: {
        const std::string text = registration_text(*e);
        // set_confirmed runs before the change check, so every successful answer refreshes the
        // confirmed time, even a repeated one.
        if (e->registered) set_confirmed();
        // True for the first answer after a start, for a flip, or for new text; a repeated answer
        // is neither logged nor pushed to the lines.
        const bool changed = !registered_ || *registered_ != e->registered || text != registration_;
        registered_ = e->registered;
        registration_ = text;
        if (!changed) return;
        if (e->registered)
            say_event(line_name, 0, "registered (%s)", printable(text).c_str());
        else
            say_event(line_name, 0, "not registered: %s; trying again", printable(text).c_str());
        set_registration(e->registered, text);
        return;
    }
    case SipEvent::Kind::channel:
    case SipEvent::Kind::dialled: break;
    }
    // Checks the index against the channels this run reported; before any ready, channels_ is
    // empty and every channel event is dropped.
    if (static_cast<std::size_t>(e->channel) >= channels_.size()) {
        say_event(line_name, 0, "an event of kivosip's dropped: channel %d is none of its %zu", e->channel,
                  channels_.size());
        return;
    }
    if (e->kind == SipEvent::Kind::dialled) {
        // A dialled event only records the answer for dial_answer to fetch; the line's status is
        // not changed.
        dial_answers_[static_cast<std::size_t>(e->channel)] = e->status;
        return;
    }
    // A new dial clears the previous answer, so dial_answer gives nullopt until this dial's
    // dialled event arrives.
    if (e->state == SipChannelState::dialing) dial_answers_[static_cast<std::size_t>(e->channel)].reset();
    SipEvent& was = channel_states_[static_cast<std::size_t>(e->channel)];
    // A repeat of the stored state is dropped. The scheduler callback below returns whether its
    // own fields changed.
    if (was.state == e->state && was.media == e->media && was.caller == e->caller && was.called == e->called) return;
    was = *e;
    const std::string& link = channels_[static_cast<std::size_t>(e->channel)];
    say_event(link, 0, "%s", channel_text(*e).c_str());
    scheduler_.change_line(link, [&](LineStatus& s) {
        const bool changed = s.sip_state != e->state || s.media != e->media;
        s.sip_state = e->state;
        s.media = e->media;
        return changed;
    });
}

void SipLine::set_confirmed() {
    // Stamps every channel with the same time in seconds; the callback always reports a change.
    const std::int64_t now = now_seconds();
    for (const std::string& link : channels_)
        scheduler_.change_line(link, [&](LineStatus& s) {
            s.confirmed = now;
            return true;
        });
}

std::optional<int> SipLine::dial_answer(const std::string& link) {
    // Drains pending stdout first, so a dialled event already written but not yet polled is seen.
    // Gives nullopt for an unknown link or when no answer has come.
    read_stream(out_fd_, out_, true);
    for (std::size_t i = 0; i < channels_.size() && i < dial_answers_.size(); ++i)
        if (channels_[i] == link) return dial_answers_[i];
    return std::nullopt;
}

void SipLine::set_registration(bool registered, const std::string& text) {
    for (const std::string& link : channels_)
        scheduler_.change_line(link, [&](LineStatus& s) {
            const bool changed = s.registered != registered || s.registration != text;
            s.registered = registered;
            s.registration = text;
            return changed;
        });
}

bool SipLine::child_ended(pid_t pid, int status) {
    // False for any other pid, which this line does not handle.
    if (pid_ <= 0 || pid != pid_) return false;
    // Its last words first.
    read_stream(out_fd_, out_, true);
    read_stream(err_fd_, err_, false);
    close_stream(out_fd_);
    close_stream(err_fd_);
    // Any partial line is discarded, so a later start begins with empty readers.
    out_.finish([](const std::string&) {});
    err_.finish([](const std::string&) {});
    pid_ = -1;
    went_down(status);
    return true;
}

void SipLine::went_down(int status) {
    // channels_ is kept, but each channel goes offline and its stored and shown state back to idle
    // with no media.
    for (const std::string& link : channels_) scheduler_.set_offline(link, true);
    for (SipEvent& c : channel_states_) c = SipEvent{};
    for (const std::string& link : channels_)
        scheduler_.change_line(link, [](LineStatus& s) {
            s.sip_state = SipChannelState::idle;
            s.media = SipMedia::none;
            return true;
        });
    registered_.reset();
    ready_ = false;
    down_ = "kivosip ended (" + exit_text(status) + ")" + (last_words_.empty() ? "" : ": " + last_words_);
    last_words_.clear();
    // When stopping, no restart is planned and the lines are told the SIP line has stopped.
    if (stopping_) {
        say_event(line_name, 0, "kivosip ended (%s)", exit_text(status).c_str());
        set_registration(false, "the SIP line has stopped");
        return;
    }
    // ran_ms is the time from start to end; a crash sooner than steady_ms after start keeps the
    // failure count growing.
    const std::int64_t wait = restarts_.ended(sip_line_ended_cleanly(status), now_ms() - started_ms_);
    restart_at_ms_ = now_ms() + wait;
    // The count of failures in a row is shown only from the second one.
    const std::string row =
        restarts_.failures() > 1 ? " (failure " + std::to_string(restarts_.failures()) + " in a row)" : "";
    say_event(line_name, 0, "kivosip ended (%s); started again in %lld s, at %s%s", exit_text(status).c_str(),
              static_cast<long long>(wait / 1000), clock_text(restart_at_ms_).c_str(), row.c_str());
    down_ += "; started again in " + std::to_string(wait / 1000) + " s, at " + clock_text(restart_at_ms_);
    set_registration(false, down_text(status) + "; restarting in " + std::to_string(wait / 1000) + " s, at " +
                                clock_text(restart_at_ms_));
}

void SipLine::tick() {
    report_dropped_lines();
    // Outside a stop, each tick calls start, which returns early while a child runs or before the
    // restart time.
    if (!stopping_) return start();
    if (pid_ > 0 && kill_at_ms_ >= 0 && now_ms() >= kill_at_ms_) {
        say_event(line_name, 0, "kivosip has not ended %lld s after SIGTERM; killing it",
                  static_cast<long long>(stop_limit_ms / 1000));
        // The group is signalled first, reaching anything kivosip started; if that call fails, the
        // pid alone is signalled.
        if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
        kill_at_ms_ = -1;
    }
}

void SipLine::begin_stop() {
    // A second call does nothing. Clearing restart_at_ms_ cancels any planned restart.
    if (stopping_) return;
    stopping_ = true;
    restart_at_ms_ = -1;
    if (pid_ <= 0) return;
    // kill_at_ms_ is set only when a child runs, so tick escalates to SIGKILL only then.
    if (kill(-pid_, SIGTERM) != 0) kill(pid_, SIGTERM);
    kill_at_ms_ = now_ms() + stop_limit_ms;
}

}  // namespace kivo
