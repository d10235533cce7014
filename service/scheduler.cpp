/*
 * Runs one child process per fax port: a sender for a job claimed from the queue or, when none is
 * due, a receiver that answers calls. Each child writes report lines on a pipe watched on the
 * event loop; read_port splits them for take_report, which updates the line status, re-arms the
 * port's watchdog and, for a sender, the call records. When the loop reaps a child, child_ended
 * passes it to port_child_ended, which frees the port and settles the outcome. schedule claims
 * free ports and asks idle receivers to give theirs up, and next_ms tells the loop when it is
 * needed next.
 */
#include "service/scheduler.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "service/child_report.h"
#include "service/drain.h"
#include "service/log_line.h"
#include "service/receive_child.h"
#include "service/send_child.h"
#include "service/service_clock.h"
#include "service/sip_events.h"
#include "service/state_layout.h"

namespace kivo {

namespace {

// The return after the switch also gives failed for a value outside the enum.
CallOutcome outcome_of_sip_dial(SipDialClass c) {
    switch (c) {
    case SipDialClass::busy: return CallOutcome::busy;
    case SipDialClass::no_answer: return CallOutcome::no_answer;
    case SipDialClass::refused: return CallOutcome::refused;
    case SipDialClass::failed: break;
    }
    return CallOutcome::failed;
}

}  // namespace

Scheduler::Scheduler(EventLoop& loop, Queue& queue, CallRecords& records, StoreAlarm& store_alarm,
                     SchedulerSettings settings, const std::vector<std::string>& devices,
                     std::function<void(const std::string&)> fax_received)
    : loop_(loop),
      queue_(queue),
      records_(records),
      store_alarm_(store_alarm),
      settings_(std::move(settings)),
      fax_received_(std::move(fax_received)) {
    // No child starts here; schedule gives each port its work.
    for (const std::string& device : devices) {
        auto p = std::make_unique<Port>();
        p->device = device;
        p->status.line = device;
        p->status.since = now_seconds();
        ports_.push_back(std::move(p));
    }
}

Scheduler::~Scheduler() {
    // Only the report pipes are closed here; the children get no signal.
    for (auto& p : ports_) close_report(*p);
}

bool Scheduler::busy() const {
    // True while any port has a child, sender or receiver.
    return std::any_of(ports_.begin(), ports_.end(), [](const auto& p) { return p->kind != Port::Kind::none; });
}

// The next port event on the timer, a watchdog's limit or a rest's end,
// or a job's due time.
int Scheduler::next_ms() {
    const std::int64_t now = now_ms();
    std::optional<std::int64_t> next;
    for (auto& p : ports_) {
        std::optional<std::int64_t> at;
        if (p->kind != Port::Kind::none)
            at = p->watchdog.next_ms();
        else if (p->rest.resting(now))
            at = p->rest.until_ms();
        // The earliest time over all ports.
        if (at) next = next ? std::min(*next, *at) : *at;
    }
    // Draining, no job starts: a due one is no reason to wake.
    const int due = draining_ ? -1 : due_ms();
    if (!next) return due;
    // The +1 wakes the loop just after the deadline rather than just before it, capped at a day: a
    // watchdog due at now + 5000 gives 5001.
    const int ports = static_cast<int>(std::clamp<std::int64_t>(*next - now + 1, 0, 24 * 3600 * 1000));
    // A due_ms of -1 means no job needs a wake, so only the ports' time counts.
    return due < 0 ? ports : std::min(due, ports);
}

int Scheduler::due_ms() {
    std::optional<std::int64_t> due;
    try {
        due = queue_.next_due();
    } catch (const StoreError& e) {
        // A refusing store makes the loop look again in a second rather than sleep without bound.
        store_alarm_.refused(e.what());
        return 1000;
    }
    std::optional<std::int64_t> kill;
    try {
        kill = queue_.next_kill_time();
    } catch (const StoreError& e) {
        store_alarm_.refused(e.what());
        return 1000;
    }
    int wake = -1;
    if (due) {
        // Due times are in seconds: a job due at 100 s with now at 99,400 ms waits 600 ms and
        // wakes at 601.
        const std::int64_t wait = *due * 1000 - now_ms();
        // Due now but no port free: a port that frees itself wakes the loop.
        if (wait > 0) wake = static_cast<int>(std::min<std::int64_t>(wait + 1, 24 * 3600 * 1000));
    }
    // A job's kill time wakes the loop even when no port frees, so that
    // the job is ended then (a second after, as kill times are seconds).
    if (kill) {
        // A kill time of 100 s with now at 99,400 ms wakes after 1,600 ms; once the time has
        // passed the wait is clamped to 0.
        const int wait =
            static_cast<int>(std::clamp<std::int64_t>(*kill * 1000 + 1000 - now_ms(), 0, 24 * 3600 * 1000));
        wake = wake < 0 ? wait : std::min(wake, wait);
    }
    return wake;
}

void Scheduler::watch_report(Port& p) {
    // ports_ holds unique_ptrs, so pushing a new port never moves this Port and the captured
    // pointer stays valid.
    Port* port = &p;
    loop_.watch(
        p.child.report_fd, [] { return static_cast<short>(POLLIN); }, [this, port](short) { read_port(*port); });
}

void Scheduler::close_report(Port& p) {
    // A closed pipe is marked -1, so a second call does nothing.
    if (p.child.report_fd < 0) return;
    loop_.forget(p.child.report_fd);
    close(p.child.report_fd);
    p.child.report_fd = -1;
}

void Scheduler::read_port(Port& p) {
    // drain adds what the pipe holds to the buffer; its result decides whether the pipe is closed
    // below, and a partial last line waits in the buffer.
    const bool open = drain(p.child.report_fd, p.buffer);
    std::size_t nl;
    while ((nl = p.buffer.find('\n')) != std::string::npos) {
        const std::string line = p.buffer.substr(0, nl);
        p.buffer.erase(0, nl + 1);
        take_report(p, line);
    }
    if (!open) close_report(p);
}

void Scheduler::take_report(Port& p, const std::string& line) {
    const std::optional<ChildReport> report = read_child_report(line);
    // A line that is not a report is dropped.
    if (!report) return;
    // The line status takes every report first, on either kind of port.
    if (line_take_report(p.status, *report, now_ms())) lines_changed();
    if (p.kind == Port::Kind::receiver) {
        if (report->kind == ChildReport::Kind::call) {
            // A new call resets the per-call counters, marks the port as working and gives the
            // call limit_no_progress_ms to report again.
            p.answering = true;
            p.call_started_ms = now_ms();
            p.call_pages = 0;
            p.fax_received = false;
            p.rest.worked();
            p.watchdog.arm(now_ms(), limit_no_progress_ms);
            say_event(p.device, 0, "answering a call");
        } else if (report->kind == ChildReport::Kind::progress) {
            // Outside a call progress arms nothing, so an idle receiver never times out.
            if (p.answering) p.watchdog.arm(now_ms(), limit_no_progress_ms);
        } else if (report->kind == ChildReport::Kind::idle) {
            if (p.answering) say_event(p.device, 0, "call over");
            // The call counts as received only if a received report came during it.
            if (p.answering) count_call(p, "receive", p.fax_received ? "received" : "failed");
            p.answering = false;
            // A release that release_receivers put off during the call is asked for now.
            if (p.release_after_call && !p.yielding) {
                kill(p.child.pid, SIGUSR1);
                p.yielding = true;
            }
            p.release_after_call = false;
            // A yielding receiver gets limit_yield_ms to end; an idle one has no limit.
            if (p.yielding)
                p.watchdog.arm(now_ms(), limit_yield_ms);
            else
                p.watchdog.disarm();
        } else if (report->kind == ChildReport::Kind::receiving) {
            if (p.answering) p.watchdog.arm(now_ms(), limit_no_progress_ms);
            p.call_pages = report->page;
            say_event(p.device, 0, "receiving page %d from \"%s\"", report->page, printable(report->remote).c_str());
        } else if (report->kind == ChildReport::Kind::received) {
            p.fax_received = true;
            // The name is passed on as soon as the fax is reported, before the call ends.
            fax_received_(report->name);
        } else if (report->kind == ChildReport::Kind::trouble) {
            say_event(p.device, 0, "serves no calls: %s", printable(report->reason).c_str());
        }
        return;
    }
    // A port without a child takes nothing further.
    if (p.kind != Port::Kind::sender) return;
    // Until the far end answers, the dialling's limit holds; from then on
    // every report, progress included, gives the call the same short time.
    if (report->kind == ChildReport::Kind::connected) p.connected = true;
    p.watchdog.arm(now_ms(),
                   p.connected ? limit_no_progress_ms : limit_before_connect_ms(settings_.config.wait_time));
    const std::int64_t job = p.job.id;
    if (report->kind == ChildReport::Kind::connected) {
        records_.connected(p.job.id, p.job.attempt);
    } else if (report->kind == ChildReport::Kind::training) {
        const char* ecm = report->ecm ? "with ECM" : "without ECM";
        const std::string coding = report->coding.empty() ? "" : ", " + report->coding;
        // The first training is logged as the connection, any later one as training again.
        if (!p.trained)
            say_event(p.device, job, "connected to \"%s\" at %d bit/s %s%s", printable(report->remote).c_str(),
                      report->rate, ecm, coding.c_str());
        else
            say_event(p.device, job, "training again at %d bit/s %s%s", report->rate, ecm, coding.c_str());
        p.trained = true;
        records_.trained(p.job.id, p.job.attempt, printable(report->remote), report->rate, report->ecm);
    } else if (report->kind == ChildReport::Kind::page) {
        say_event(p.device, job, "page %d confirmed", report->page);
        records_.page(p.job.id, p.job.attempt, report->page);
        ++p.call_pages;
    } else if (report->kind == ChildReport::Kind::end) {
        // The child's final stage, which port_child_ended turns into the outcome.
        p.stage = report->stage;
    }
}

bool Scheduler::child_ended(pid_t pid, int status) {
    for (auto& p : ports_) {
        // Only a port that has a child can match, so a pid whose port has already ended is not
        // taken.
        if (p->kind != Port::Kind::none && p->child.pid == pid) {
            port_child_ended(*p, status);
            return true;
        }
    }
    return false;
}

void Scheduler::port_child_ended(Port& p, int status) {
    // Whatever the child wrote before ending is read; the added newline turns an unterminated last
    // line into a whole report.
    if (p.child.report_fd >= 0) {
        drain(p.child.report_fd, p.buffer);
        p.buffer += '\n';
        read_port(p);
        close_report(p);
    }
    // Saved before the reset below clears them.
    const Port::Kind kind = p.kind;
    const bool yielding = p.yielding;
    const bool timed_out = p.watchdog.fired();
    // A receiver that ends in a call: the call failed.
    if (kind == Port::Kind::receiver && p.answering) count_call(p, "receive", "failed");
    // The port is idle from here on, before the outcome is recorded.
    p.kind = Port::Kind::none;
    p.child = Child{};
    p.buffer.clear();
    p.yielding = p.answering = p.release_after_call = false;
    p.watchdog = CallWatchdog{};
    if (kind != Port::Kind::sender) {
        // A receiver ends only when asked: on its own, its port failed.
        const bool failed = !stopping_ && !yielding && !timed_out && !p.offline;
        if (failed) rest_port(p, "its receiver ended");
        line_ended(p.status,
                   failed      ? "its receiver ended"
                   : timed_out ? "the receiver reported nothing for too long"
                               : "",
                   p.rest.resting(now_ms()), now_ms());
        lines_changed();
        return;
    }
    CallOutcome outcome;
    std::string reason;
    if (timed_out) {
        outcome = stopping_ ? CallOutcome::interrupted : CallOutcome::failed;
        reason = "no progress for " + std::to_string(limit_no_progress_ms / 1000) + " s, ended by kivod";
    } else if (p.stage >= 0) {
        // An interrupted stage counts as interrupted only while kivod stops; otherwise the call
        // failed.
        outcome = outcome_of_stage(p.stage);
        if (outcome == CallOutcome::interrupted && !stopping_) outcome = CallOutcome::failed;
    } else if (stopping_) {
        outcome = CallOutcome::interrupted;
    } else {
        outcome = CallOutcome::failed;
        reason = WIFSIGNALED(status) ? std::string("the call's process was killed by ") + strsignal(WTERMSIG(status))
                                     : "the call's process ended without a result";
    }
    // On a SIP line that never connected and was not cancelled, a failed, unanswered or busy
    // result is replaced by the class and reason of the SIP dial's answer, when dial_answer gives
    // one for the device.
    if (!timed_out && !p.connected && !p.cancelled && p.status.sip && dial_answer &&
        (outcome == CallOutcome::failed || outcome == CallOutcome::no_answer || outcome == CallOutcome::busy))
        if (const std::optional<int> answer = dial_answer(p.device)) {
            outcome = outcome_of_sip_dial(sip_dial_class(*answer));
            reason = sip_dial_reason(*answer);
        }
    // A port failure rests the port and sends the job back to the queue
    // at once, for another port; a call past the modem's start shows the
    // port works.
    if (outcome == CallOutcome::port_trouble && !timed_out)
        rest_port(p, "the port or its modem failed");
    else if (p.stage >= 0)
        p.rest.worked();
    // Reset so that the next call's stage starts as unknown.
    p.stage = -1;
    say_event(p.device, p.job.id, "call ended: %s%s%s", p.cancelled ? "cancelled" : call_outcome_name(outcome),
              reason.empty() ? "" : ", ", reason.c_str());
    count_call(p, "send", p.cancelled ? "cancelled" : call_outcome_name(outcome));
    p.cancelled = false;
    line_ended(p.status, line_error(outcome, reason), p.rest.resting(now_ms()), now_ms());
    lines_changed();
    // The records learn the outcome last, after the port is free and its line has been told,
    // together with the current retry policy.
    records_.finish(p.job.id, p.job.attempt, outcome, reason, settings_.policy, now_seconds());
}

void Scheduler::count_call(const Port& p, const char* direction, const std::string& outcome) {
    if (!on_call_ended) return;
    // A send always counts its pages; a receive counts them only when a fax was received.
    const bool got = std::string(direction) == "send" || p.fax_received;
    on_call_ended(EndedCall{direction, p.status.sip, outcome,
                            static_cast<double>(now_ms() - p.call_started_ms) / 1000.0, got ? p.call_pages : 0});
}

void Scheduler::add_ports(const std::vector<std::string>& devices, bool sip) {
    for (const std::string& device : devices) {
        const auto known =
            std::find_if(ports_.begin(), ports_.end(), [&](const auto& p) { return p->device == device; });
        // A known device is only brought back online, keeping its status and any child.
        if (known != ports_.end()) {
            (*known)->offline = false;
            continue;
        }
        auto p = std::make_unique<Port>();
        p->device = device;
        p->status.line = device;
        p->status.sip = sip;
        p->status.since = now_seconds();
        p->status.changed_ms = now_ms();
        ports_.push_back(std::move(p));
    }
    lines_changed();
}

void Scheduler::set_offline(const std::string& device, bool offline) {
    for (auto& p : ports_) {
        if (p->device != device) continue;
        p->offline = offline;
        // Taking a receiver offline ends it with SIGTERM and gives it limit_yield_ms. A sender
        // finishes its call, and claim_ports skips the port afterwards.
        if (offline && p->kind == Port::Kind::receiver && !p->yielding) {
            kill(p->child.pid, SIGTERM);
            p->yielding = true;
            p->watchdog.arm(now_ms(), limit_yield_ms);
        }
    }
}

void Scheduler::change_line(const std::string& device, const std::function<bool(LineStatus&)>& change) {
    for (auto& p : ports_)
        if (p->device == device && change(p->status)) {
            p->status.changed_ms = now_ms();
            lines_changed();
        }
}

std::vector<LineStatus> Scheduler::lines() const {
    std::vector<LineStatus> lines;
    for (const auto& p : ports_) lines.push_back(p->status);
    return lines;
}

void Scheduler::lines_changed() {
    if (on_lines_changed) on_lines_changed();
}

void Scheduler::rest_port(Port& p, const char* why) {
    // rest.failed gives the pause in milliseconds, logged here in whole seconds.
    const std::int64_t pause = p.rest.failed(now_ms());
    say_event(p.device, 0, "%s; not used for %lld s", why, static_cast<long long>(pause / 1000));
}

// Ends each port's child that reported nothing for longer than its call
// allows: SIGTERM, then SIGKILL (a stopped process takes only that one).
void Scheduler::check_watchdogs() {
    const std::int64_t now = now_ms();
    for (auto& p : ports_) {
        if (p->kind == Port::Kind::none) continue;
        const CallWatchdog::Action a = p->watchdog.due(now);
        if (a == CallWatchdog::Action::terminate) {
            // A sender's one line is its "call ended" line, which says why.
            if (p->kind != Port::Kind::sender)
                say_event(p->device, 0, "the receiver reported nothing for too long; ending it");
            kill(p->child.pid, SIGTERM);
            // A stopped process takes the SIGTERM once it runs again, and
            // then hangs up in order.
            kill(p->child.pid, SIGCONT);
        } else if (a == CallWatchdog::Action::kill) {
            kill(p->child.pid, SIGKILL);
        }
    }
}

void Scheduler::end_call(std::int64_t id) {
    for (auto& p : ports_)
        if (p->kind == Port::Kind::sender && p->job.id == id) {
            // Marked so that the end is logged and counted as cancelled, and so that no SIP dial
            // answer replaces its outcome.
            p->cancelled = true;
            kill(p->child.pid, cancel_signal);
        }
}

void Scheduler::begin_stop() {
    // With stopping_ set, claim_ports starts nothing, and a sender's end can count as interrupted
    // rather than failed.
    stopping_ = true;
    for (auto& p : ports_)
        if (p->kind != Port::Kind::none) kill(p->child.pid, SIGTERM);
}

void Scheduler::begin_drain() {
    draining_ = true;
    release_receivers();
}

void Scheduler::set_call_settings(const FaxConfig& config, const FaxConfig& receive_config,
                                  const RetryPolicy& policy) {
    settings_.config = config;
    settings_.receive_config = receive_config;
    settings_.policy = policy;
    // Every receiver gives its port up, so that a receiver started after this runs with the new
    // receive settings.
    release_receivers();
}

// Each receiver not in a call is asked to give its port up (SIGUSR1); one
// in a call is asked when the call is over (it does not count as a port
// coming free for a due job meanwhile).
void Scheduler::release_receivers() {
    const std::int64_t now = now_ms();
    for (auto& p : ports_) {
        if (p->kind != Port::Kind::receiver || p->yielding) continue;
        if (p->answering) {
            p->release_after_call = true;
            continue;
        }
        kill(p->child.pid, SIGUSR1);
        p->yielding = true;
        p->watchdog.arm(now, limit_yield_ms);
    }
}

void Scheduler::schedule() {
    try {
        claim_ports();
    } catch (const StoreError& e) {
        store_alarm_.refused(e.what());
    }
}

void Scheduler::claim_ports() {
    // While draining or stopping, no port gets a child, not even a receiver.
    if (stopping_ || draining_) return;
    const std::int64_t now = now_seconds();
    const std::int64_t now_precise = now_ms();
    for (auto& p : ports_) {
        // Busy, offline and resting ports are passed over.
        if (p->kind != Port::Kind::none || p->offline || p->rest.resting(now_precise)) continue;
        if (p->rest.back(now_precise)) say_event(p->device, 0, "in use again");
        // A job due now takes the port; otherwise the port answers calls.
        if (std::optional<Job> job = queue_.claim(p->device, now))
            start_sender(*p, *job);
        else
            start_receiver(*p);
    }
    // Receivers give their ports up for due jobs, one port per job that
    // could start; a receiver in a call finishes it first.
    int wanted = queue_.due_count(now);
    // Receivers already yielding count against the due jobs: with 3 due and one yielding, at most
    // 2 more are asked.
    for (auto& p : ports_)
        if (p->kind == Port::Kind::receiver && p->yielding) --wanted;
    for (auto& p : ports_) {
        if (wanted <= 0) break;
        if (p->kind != Port::Kind::receiver || p->yielding || p->answering) continue;
        say_event(p->device, 0, "wanted for a job");
        kill(p->child.pid, SIGUSR1);
        p->yielding = true;
        p->watchdog.arm(now_precise, limit_yield_ms);
        --wanted;
    }
}

void Scheduler::start_sender(Port& p, const Job& job) {
    SendChildJob s;
    s.folder = job_folder(settings_.state, job.id);
    s.number = job.number;
    // The call resumes after the pages already confirmed: with 2 of 5 confirmed, it starts at page
    // 3.
    s.first_page = job.pages_confirmed + 1;
    s.pages = job.pages;
    s.device = p.device;
    // Each attempt writes its own call output file in the job's folder.
    s.call_output = s.folder + "/call-" + std::to_string(job.attempt) + ".txt";
    s.log_path = settings_.log_path;
    s.config = settings_.config;
    s.fine = job.fine;
    s.one_dimensional_only = job.one_dimensional_only;
    p.job = job;
    p.stage = -1;
    // Per-call state is reset before the child starts, as its reports may follow at once.
    p.trained = p.cancelled = p.connected = false;
    p.call_started_ms = now_ms();
    p.call_pages = 0;
    p.child = start_child([&](int fd) { return run_send_child(s, fd); });
    // With no process, the attempt ends at once as port trouble and the port rests; its kind stays
    // none.
    if (p.child.pid < 0) {
        rest_port(p, "no process for a call");
        records_.finish(job.id, job.attempt, CallOutcome::port_trouble, "no process for the call", settings_.policy,
                        now_seconds());
        return;
    }
    p.kind = Port::Kind::sender;
    line_call_started(p.status, job.id, job.owner, job.number, now_ms());
    lines_changed();
    watch_report(p);
    // Until the far end answers, the watchdog allows the dialling limit derived from the
    // configured wait time.
    p.watchdog.arm(now_ms(), limit_before_connect_ms(settings_.config.wait_time));
    say_event(p.device, job.id, "calling %s, from page %d of %d (attempt %d)", printable(job.number).c_str(),
              s.first_page, job.pages, job.attempt);
}

void Scheduler::start_receiver(Port& p) {
    ReceiveChildPort r;
    r.device = p.device;
    r.received_folder = received_folder(settings_.state);
    r.log_path = settings_.log_path;
    r.fax_command = settings_.fax_command;
    // Receiver output files number ports from 1, in their order in ports_.
    for (std::size_t i = 0; i < ports_.size(); ++i)
        if (ports_[i].get() == &p) r.output = receiver_output_path(settings_.state, static_cast<int>(i) + 1);
    r.rings = settings_.rings;
    r.config = settings_.receive_config;
    p.child = start_child([&](int fd) { return run_receive_child(r, fd); });
    // No call is involved, so a receiver that could not start only rests the port.
    if (p.child.pid < 0) return rest_port(p, "no process for its receiver");
    p.kind = Port::Kind::receiver;
    watch_report(p);
}

}  // namespace kivo
