// The fax ports and what runs on them: each port has a receiver waiting
// for calls or a sender on a job, never both. Due jobs are claimed for free
// ports, and a receiver gives its port up for a due job once it is not in
// a call. A child's reports become changes of the store (CallRecords);
// a port whose child fails rests for a while, and a child that reports
// nothing for longer than its call allows is ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue/call_records.h"
#include "queue/queue.h"
#include "queue/retry_policy.h"
#include "queue/store_alarm.h"
#include "service/call_watchdog.h"
#include "service/child.h"
#include "service/event_loop.h"
#include "service/line_status.h"
#include "service/port_rest.h"
#include "settings/config.h"

namespace kivo {

struct SchedulerSettings {
    std::string state;        // the state folder
    std::string log_path;     // the call log
    std::string fax_command;  // run after each received call
    int rings = 2;
    FaxConfig config;          // kivo.cfg as kivosend reads it
    FaxConfig receive_config;  // kivo.cfg as kivorec reads it
    RetryPolicy policy;
};

// One fax port and what it runs now.
struct Port {
    enum class Kind { none, receiver, sender };
    std::string device;
    Kind kind = Kind::none;
    Child child;
    std::string buffer;              // the child's report not yet a whole line
    bool yielding = false;           // a receiver asked for the port
    bool answering = false;          // a receiver in a call
    bool release_after_call = false;  // a receiver to give its port up once its call is over
    Job job;                         // the sender's job
    int stage = -1;                  // from "end S"
    bool cancelled = false;          // a sender's job was cancelled during its call
    bool trained = false;            // a sender's call trained once: later trainings are fallbacks
    PortRest rest;                   // a port in trouble waits
    CallWatchdog watchdog;           // a child that reports nothing is ended
    bool connected = false;          // a sender's call reached a fax machine: progress is watched
    LineStatus status;               // what the line does now, as its child reports it
    bool offline = false;            // a SIP channel whose line is down: nothing starts on it
    std::int64_t call_started_ms = 0;  // the call under way began (sent: started; received: answered)
    int call_pages = 0;                // its pages: confirmed, or the last one being received
    bool fax_received = false;         // a receiver's call gave a fax
};

// A call that ended, as monitoring counts it.
struct EndedCall {
    const char* direction;  // "send" or "receive"
    bool sip = false;       // over the SIP line, else a modem
    std::string outcome;    // call_outcome_name(), "cancelled", "received"
    double seconds = 0;
    int pages = 0;  // sent and confirmed, or received
};

class Scheduler {
public:
    // `fax_received` runs for each received fax's folder name.
    Scheduler(EventLoop& loop, Queue& queue, CallRecords& records, StoreAlarm& store_alarm, SchedulerSettings settings,
              const std::vector<std::string>& devices, std::function<void(const std::string&)> fax_received);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts what can start: a due job on each free port, else a receiver;
    // asks receivers to give their ports up for due jobs. A store that
    // refuses is told to the alarm and tried again on the next round.
    void schedule();
    // Ends the children that reported nothing for too long.
    void check_watchdogs();
    // The next timer: a due job, a watchdog's limit, a rest's end.
    int next_ms();
    // A child ended: true when it was a port's.
    bool child_ended(pid_t pid, int status);
    // Ends the call job `id` is in (it was cancelled).
    void end_call(std::int64_t id);
    // Ends every port's child; nothing is started after.
    void begin_stop();
    // The drain before a restart: nothing new starts, receivers end (as
    // when asked to yield: one in a call at its end), calls under way go
    // on. busy() tells when the last has ended.
    void begin_drain();
    // Calls started from now on take these settings, and a call ending
    // from now on is retried by `policy` (kivo.cfg read again). Receivers
    // give their ports up (one in a call at its end), so that the next
    // takes them too.
    void set_call_settings(const FaxConfig& config, const FaxConfig& receive_config, const RetryPolicy& policy);
    // A port's child runs.
    bool busy() const;
    std::size_t ports() const { return ports_.size(); }
    // Each port's live status, in the order of the ports.
    std::vector<LineStatus> lines() const;

    // Ports that come and go (the SIP line's channels): each device not
    // served yet becomes a port, and each is online again.
    void add_ports(const std::vector<std::string>& devices, bool sip);
    // The port of `device` (if any) takes no new child while offline; its
    // receiver is ended then, as one that is asked to yield.
    void set_offline(const std::string& device, bool offline);
    // Changes the status of `device`'s line; `change` says whether it
    // changed what is shown.
    void change_line(const std::string& device, const std::function<bool(LineStatus&)>& change);

    // Told of every call that ended (metrics).
    std::function<void(const EndedCall&)> on_call_ended;
    // Told when a line's status changed (and with it, for a sender, its job).
    std::function<void()> on_lines_changed;
    // A SIP channel's final answer to its last dial (see SipLine), asked
    // when a call ends before it connected, so that its job is retried or
    // ended as the answer means.
    std::function<std::optional<int>(const std::string& device)> dial_answer;

private:
    void read_port(Port& p);
    void close_report(Port& p);
    void take_report(Port& p, const std::string& line);
    void port_child_ended(Port& p, int status);
    void rest_port(Port& p, const char* why);
    void claim_ports();
    void start_sender(Port& p, const Job& job);
    void start_receiver(Port& p);
    void watch_report(Port& p);
    void lines_changed();
    void count_call(const Port& p, const char* direction, const std::string& outcome);
    int due_ms();
    void release_receivers();

    EventLoop& loop_;
    Queue& queue_;
    CallRecords& records_;
    StoreAlarm& store_alarm_;
    SchedulerSettings settings_;
    std::function<void(const std::string&)> fax_received_;
    bool stopping_ = false;
    bool draining_ = false;
    std::vector<std::unique_ptr<Port>> ports_;
};

}  // namespace kivo
