// The SIP line: kivosip, started by kivod as a child when the settings
// name a SIP server, whose channels are Class 1 modems linked as
// <state>/sip/sip0 ... Once it says they are ready, each becomes a port of
// the scheduler, sending and answering as a modem's port does; what it
// tells of its registration and of each channel's call becomes the lines'
// status and one log line per change. Its log lines on standard error go
// into kivod's log; lines a library of its writes there itself (libre's
// for a malformed datagram) are limited by kind, with a count of those
// dropped. When it ends, kivod logs its exit status, takes its
// channels out of use and starts it again after a wait that doubles from
// 5 s to 5 min; on kivod's stop it gets SIGTERM and is waited for.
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

private:
    void read_stream(int& fd, LineReader& reader, bool events);
    void close_stream(int& fd);
    void take_log(const std::string& line);
    void report_dropped_lines();
    void set_registration(bool registered, const std::string& text);
    void went_down(int status);

    EventLoop& loop_;
    Scheduler& scheduler_;
    SipLineSettings settings_;
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    LineReader out_{max_sip_event_bytes}, err_{max_sip_event_bytes};
    std::int64_t started_ms_ = 0;
    std::int64_t restart_at_ms_ = -1;
    std::int64_t backoff_ms_ = 5000;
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
};

}  // namespace kivo
