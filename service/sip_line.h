// The SIP line: kivosip, started by kivod as a child when the settings
// name a SIP server, whose channels are Class 1 modems linked as
// <state>/sip/sip0 ... Once it says they are ready, each becomes a port of
// the scheduler, sending and answering as a modem's port does; what it
// tells of its registration and of each channel's call becomes the lines'
// status and one log line per change. Its log lines on standard error go
// into kivod's log; lines a library of its writes there itself (libre's
// for a malformed datagram) are limited by kind, with a count of those
// dropped. When it ends, kivod logs its exit status, takes its channels
// out of use and starts it again after a wait (SipRestarts); on kivod's
// stop it gets SIGTERM and is waited for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/event_loop.h"
#include "settings/log_limit.h"
#include "service/line_reader.h"
#include "service/scheduler.h"
#include "service/sip_events.h"

namespace kivo {

struct SipLineSettings {
    std::string program;      // kivosip's path
    std::string config_path;  // kivo.cfg, which it reads as well
    std::string links;        // the folder of its channels' links
};

// The waits between kivosip's starts: 5 s after a clean end (exit status
// 0 or an ordinary stop by SIGTERM) or after an hour of service, doubling
// for each failure in a row up to 5 min, so that a line that keeps failing
// does not spin and an ordinary stop costs seconds.
class SipRestarts {
public:
    static constexpr std::int64_t first_ms = 5000;
    static constexpr std::int64_t last_ms = 5 * 60 * 1000;
    // A kivosip that served this long had no trouble: its failure starts a
    // new row.
    static constexpr std::int64_t steady_ms = 60 * 60 * 1000;
    // kivosip ran `ran_ms` and ended, `clean` or not: the wait before its
    // next start.
    std::int64_t ended(bool clean, std::int64_t ran_ms);
    // Failures in a row so far.
    int failures() const { return failures_; }

private:
    int failures_ = 0;
};

// Whether kivosip's wait status is a clean end: exit status 0, or ended
// by SIGTERM or SIGINT from outside.
bool sip_line_ended_cleanly(int status);

// The links a SIP line of `channels` channels makes in `links`: links/sip0 ...
std::vector<std::string> sip_channel_links(const std::string& links, std::size_t channels);

class SipLine {
public:
    SipLine(EventLoop& loop, Scheduler& scheduler, SipLineSettings settings);
    ~SipLine();
    SipLine(const SipLine&) = delete;
    SipLine& operator=(const SipLine&) = delete;

    // Starts kivosip now, or again once its wait is over.
    void start();
    // Each round of the loop: a start that is due, or on stop the SIGKILL
    // of a kivosip that has not ended in time.
    void tick();
    // The time to the next start (or, on stop, to its SIGKILL); -1: none.
    int next_ms() const;
    // A child ended: true when it was kivosip.
    bool child_ended(pid_t pid, int status);
    // SIGTERM to kivosip; SIGKILL when it has not ended 10 s later.
    void begin_stop();
    bool busy() const { return pid_ > 0; }

    // A line kivosip wrote on its standard output (exposed for the tests).
    void take_event(const std::string& line);
    // Why the line serves no calls now: kivosip not started yet, or ended
    // with its last words ("kivosip ended (exit status 1): ... Address
    // already in use; started again in 20 s"); empty while it runs.
    std::string down_reason() const;
    // The final SIP answer to the last dial of the channel `link`, once
    // its dial ended without a call (what kivosip wrote before it is read
    // first: kivosip tells it before the modem's result, so it is there
    // by the time the call's process ends).
    std::optional<int> dial_answer(const std::string& link);

private:
    void read_stream(int& fd, LineReader& reader, bool events);
    void close_stream(int& fd);
    void take_log(const std::string& line);
    void report_dropped_lines();
    void set_registration(bool registered, const std::string& text);
    void set_confirmed();
    void went_down(int status);

    EventLoop& loop_;
    Scheduler& scheduler_;
    SipLineSettings settings_;
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    LineReader out_{max_sip_event_bytes}, err_{max_sip_event_bytes};
    std::int64_t started_ms_ = 0;
    std::int64_t restart_at_ms_ = -1;
    SipRestarts restarts_;
    std::int64_t kill_at_ms_ = -1;
    bool stopping_ = false;
    std::vector<std::string> channels_;  // the links once ready
    std::optional<bool> registered_;     // unknown before its first answer
    std::string registration_;           // the registrar's answer, or why there is none
    std::vector<SipEvent> channel_states_;
    std::string last_words_;  // kivosip's last log line (printable)
    std::string down_;        // why it is down, when it is
    bool ready_ = false;      // its channels are ready
    LogLimit outside_lines_;
    std::vector<std::optional<int>> dial_answers_;  // per channel, since its last dial began
};

}  // namespace kivo
