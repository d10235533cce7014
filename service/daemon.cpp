#include "service/daemon.h"

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "service/line_status.h"
#include "service/log_line.h"
#include "service/notify_command.h"
#include "service/service_clock.h"
#include "service/state_layout.h"

namespace kivo {

Daemon::Daemon(DaemonOptions options, Queue& queue)
    : options_(std::move(options)),
      queue_(queue),
      store_alarm_([](const std::string& line) { say("kivod: %s", line.c_str()); }),
      records_(
          queue_, [this](const Job& job) { attempt_ended(job); },
          [this](const StoreError& e) { store_alarm_.refused(e.what()); }, [this] { store_alarm_.taken(); }),
      mail_(options_.mail, options_.state, queue_),
      router_(options_.routes, options_.state, mail_),
      webhooks_(options_.webhooks, options_.webhook_post,
                options_.web_port > 0 ? web_base_link(options_.web_host, options_.web_port) : std::string(),
                options_.state),
      proofs_(options_.state),
      preparations_(loop_, queue_, store_alarm_,
                    PreparationSettings{options_.state, options_.max_pages, options_.config, options_.cover_template}),
      scheduler_(loop_, queue_, records_, store_alarm_,
                 SchedulerSettings{options_.state, options_.log_path, options_.fax_command, options_.rings,
                                   options_.config, options_.receive_config, options_.policy},
                 options_.ports,
                 [this](const std::string& name) {
                     received_changed_ = true;
                     const RouteRule* rule = router_.rule_for(name);
                     mail_.fax_received(name, rule == nullptr);
                     if (rule != nullptr) router_.deliver(name, *rule);
                 }),
      requests_(
          queue_, preparations_,
          RequestsSettings{options_.report_senders, options_.web_host, options_.web_port, options_.state},
          [this](const Job& job) { job_ended(job); }, [this](std::int64_t id) { scheduler_.end_call(id); },
          [this] { return web_.open(); }),
      socket_(
          loop_, options_.listen_fd,
          [this](Client& c, std::string payload) { socket_requests_.take(c, std::move(payload)); },
          [this](Client& c) { socket_requests_.documents(c); }),
      socket_requests_(socket_, requests_, preparations_, store_alarm_, options_.state),
      spool_(options_.state, queue_, store_alarm_, requests_, preparations_),
      web_(loop_, options_.web_fd, options_.web_pid, requests_, store_alarm_, options_.state),
      retention_(queue_, RetentionSettings{options_.state, options_.keep_received_days, options_.keep_jobs_days},
                 now_ms, [this](bool jobs, bool faxes) {
                     jobs_changed_ = jobs_changed_ || jobs;
                     received_changed_ = received_changed_ || faxes;
                 }) {
    scheduler_.on_lines_changed = [this] { lines_changed_ = jobs_changed_ = true; };
    if (!options_.sip.program.empty()) {
        sip_ = std::make_unique<SipLine>(loop_, scheduler_, options_.sip);
        scheduler_.dial_answer = [this](const std::string& device) { return sip_->dial_answer(device); };
    }
    requests_.line_status = [this] { return scheduler_.lines(); };
    requests_.on_jobs_changed = [this] { jobs_changed_ = true; };
    requests_.address_book = options_.address_book;
    requests_.api_keys = options_.api_keys;
    requests_.webhooks = options_.webhooks;
    router_.webhook = [this](const std::string& url, const std::string& name, const ReceivedFax& fax) {
        webhooks_.fax_received(url, name, fax);
    };
    requests_.book_limits = options_.book_limits;
    requests_.on_faxes_changed = [this] { received_changed_ = true; };
    requests_.received_faxes = options_.received_faxes;
    requests_.lines_down = [this] { return lines_down(); };
    scheduler_.on_call_ended = [this](const EndedCall& c) {
        metrics_.call_ended(c.direction, c.sip ? "sip" : "modem", c.outcome, c.seconds, c.pages);
    };
    preparations_.on_prepared = [this](double seconds) { metrics_.preparation_ended(seconds); };
    if (options_.metrics_fd >= 0)
        metrics_server_ = std::make_unique<MetricsServer>(loop_, options_.metrics_fd, [this] {
            MetricsNow now{scheduler_.lines(), {}, store_alarm_.refusals()};
            try {
                now.jobs = queue_.state_counts();
            } catch (const StoreError& e) {
                store_alarm_.refused(e.what());
                now.store_errors = store_alarm_.refusals();
            }
            return metrics_.page(now);
        });
}

std::string Daemon::lines_down() const {
    if (sip_) {
        const std::string why = sip_->down_reason();
        return why.empty() ? why : "the SIP line is down: " + why;
    }
    if (scheduler_.ports() == 0) return "kivod was started without a fax port (-l DEVICE, FaxPorts or SipServer)";
    return {};
}

Daemon::~Daemon() {
    if (signal_fd_ < 0) return;
    loop_.forget(signal_fd_);
    close(signal_fd_);
}

int Daemon::run() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0) {
        say("kivod: signals can not be taken: %s", std::strerror(errno));
        return 1;
    }
    loop_.watch(
        signal_fd_, [] { return static_cast<short>(POLLIN); }, [this](short) { on_signal(); });
    // A store that refuses writes is tried again every second, and the
    // stop looks every second whether the last child has ended.
    loop_.add_deadline([this] { return stopping_ || records_.waiting() > 0 || store_alarm_.refusing() ? 1000 : -1; });
    loop_.add_deadline([this] { return socket_.next_ms(); });
    loop_.add_deadline([this] { return stopping_ ? -1 : scheduler_.next_ms(); });
    loop_.add_deadline([this] { return mail_.next_ms(); });
    loop_.add_deadline([this] { return webhooks_.next_ms(); });
    loop_.add_deadline([this] { return stopping_ ? -1 : retention_.next_ms(); });
    loop_.add_deadline([this] { return sip_ ? sip_->next_ms() : -1; });
    loop_.add_deadline([this] { return metrics_server_ ? metrics_server_->next_ms() : -1; });

    // Documents left on their way in by the last run are nobody's now.
    const std::string incoming = incoming_folder(options_.state);
    std::error_code incoming_error;
    std::filesystem::remove_all(incoming, incoming_error);
    if (mkdir(incoming.c_str(), 0700) != 0) {
        say("kivod: %s can not be made: %s", incoming.c_str(), std::strerror(errno));
        return 1;
    }
    if (!recover()) {
        say("kivod: stopped");
        return 0;
    }
    say("kivod: serving %zu port%s, state in %s", scheduler_.ports(), scheduler_.ports() == 1 ? "" : "s",
        options_.state.c_str());
    if (sip_) sip_->start();
    spool_.scan();
    scheduler_.schedule();
    while (!stopping_ || scheduler_.busy() || preparations_.busy() || mail_.busy() || router_.busy() ||
           proofs_.busy() || (sip_ && sip_->busy())) {
        if (!loop_.run_once()) {
            say("kivod: poll: %s", std::strerror(errno));
            return 1;
        }
        records_.apply_waiting();
        if (sip_) sip_->tick();
        scheduler_.check_watchdogs();
        mail_.retry();
        webhooks_.run_due();
        socket_.close_idle();
        if (metrics_server_) metrics_server_->close_late();
        preparations_.start_admitted();
        spool_.take_more();
        scheduler_.schedule();
        end_expired_jobs();
        if (!stopping_) retention_.run();
        push_web_marks();
        // The drain's end: no call (and no submission's pages) under way.
        if (draining_ && !stopping_ && !scheduler_.busy() && !preparations_.busy()) {
            say("kivod: drained: no call under way; ending to be started again");
            drained_ = true;
            begin_stop();
        }
    }
    if (!records_.apply_waiting())
        say("kivod: %zu reports of calls could not be stored; their jobs go on from the last page stored",
            records_.waiting());
    mail_.tell_unsent();
    web_.end();
    say("kivod: stopped");
    return drained_ ? drain_exit_status : 0;
}

// The jobs a crash left in a call are set back to be tried again, and the
// folders of reservations never submitted removed. A store that refuses
// the writes (a lock held, a full disk) is said once and tried again each
// second until it takes them or kivod is told to end: nothing is served
// or scheduled before the queue is whole again. False when told to end.
bool Daemon::recover() {
    for (int wait_ms = 0;; wait_ms = std::min(5000, wait_ms + 1000)) {
        if (wait_ms > 0) {
            pollfd signals{signal_fd_, POLLIN, 0};
            if (poll(&signals, 1, wait_ms) > 0) {
                on_signal();
                if (stopping_) return false;
            }
        }
        try {
            for (const std::int64_t id : queue_.recover(now_seconds())) {
                std::error_code ec;
                std::filesystem::remove_all(job_folder(options_.state, id), ec);
            }
            store_alarm_.taken();
            return true;
        } catch (const StoreError& e) {
            store_alarm_.refused(e.what());
        }
    }
}

void Daemon::on_signal() {
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) continue;
        if (info.ssi_signo == SIGHUP) {
            reload();
            continue;
        }
        if (info.ssi_signo == SIGUSR1) {
            begin_drain();
            continue;
        }
        if (!stopping_) say("kivod: %s, ending", strsignal(static_cast<int>(info.ssi_signo)));
        begin_stop();
    }
    reap_children();
}

// SIGHUP: kivo.cfg is read again as at the start. What a running kivod
// can swap between two rounds of its loop is applied at once: the calls,
// preparations, mails and deliveries that start from now on take it, and
// those under way go on as they began (a call that ends from now on is
// retried by the new rules). What only a start sets up (the ports, the web
// page's process, the SIP line) is named when it changed. A file that
// cannot be taken changes nothing.
void Daemon::reload() {
    if (stopping_ || !options_.reread) return;
    DaemonOptions fresh = options_;
    std::string error;
    if (!options_.reread(fresh, error)) {
        say("kivod: SIGHUP: the settings stay as they were: %s", error.c_str());
        return;
    }
    options_.config = fresh.config;
    options_.receive_config = fresh.receive_config;
    options_.policy = fresh.policy;
    options_.max_pages = fresh.max_pages;
    options_.keep_received_days = fresh.keep_received_days;
    options_.keep_jobs_days = fresh.keep_jobs_days;
    options_.mail = fresh.mail;
    options_.routes = fresh.routes;
    options_.report_senders = fresh.report_senders;
    options_.cover_template = fresh.cover_template;
    scheduler_.set_call_settings(options_.config, options_.receive_config, options_.policy);
    preparations_.set_settings(options_.max_pages, options_.config, options_.cover_template);
    mail_.set_settings(options_.mail);
    router_.set_rules(options_.routes);
    requests_.set_report_senders(options_.report_senders);
    retention_.set_days(options_.keep_received_days, options_.keep_jobs_days);
    // The start's values stay the ones compared with: a change waits for
    // a restart until one comes.
    std::string waiting;
    for (const auto& [key, value] : fresh.start_only) {
        const auto& before = options_.start_only;
        const auto it = std::find_if(before.begin(), before.end(), [&](const auto& kv) { return kv.first == key; });
        if (it == before.end() || it->second != value) waiting += (waiting.empty() ? "" : ", ") + key;
    }
    say("kivod: SIGHUP: kivo.cfg read again; applied: retry rules, routing, mail, limits, modem and page settings, "
        "cover page; %s",
        waiting.empty() ? "nothing waits for a restart" : (waiting + " changed and take effect at a restart").c_str());
}

// SIGUSR1, the drain before a restart (a package's upgrade): nothing new
// is started (no job claimed, no call answered), the calls under way end
// as they would, and then kivod stops as on SIGTERM, with the status that
// has its service started again. kivoq is served meanwhile. The package's
// postinst finds the words "SIGUSR1: draining" in the running program to
// know that it drains: they stay as they are.
void Daemon::begin_drain() {
    if (stopping_ || draining_) return;
    draining_ = true;
    say("kivod: SIGUSR1: draining: no new call; ending once the calls under way are over");
    scheduler_.begin_drain();
}

// The stop: nothing new is taken (clients, kept submissions, jobs), the
// children are asked to end, and the loop runs on until the last has.
void Daemon::begin_stop() {
    stopping_ = true;
    socket_.stop();
    spool_.stop();
    mail_.begin_stop();
    webhooks_.begin_stop();
    scheduler_.begin_stop();
    if (sip_) sip_->begin_stop();
    preparations_.begin_stop();
}

void Daemon::reap_children() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (web_.child_ended(pid, status, stopping_) || mail_.child_ended(pid) || scheduler_.child_ended(pid, status) ||
            (sip_ && sip_->child_ended(pid, status)) || router_.child_ended(pid, status) || proofs_.child_ended(pid) ||
            webhooks_.child_ended(pid, status))
            continue;
        preparations_.child_ended(pid, status);
    }
}

// Jobs whose kill time passed while they waited for a line end as failed,
// as a job whose last try failed does: reported, and its command run.
void Daemon::end_expired_jobs() {
    if (stopping_) return;
    try {
        for (const Job& job : queue_.expire(now_seconds(), 100)) attempt_ended(job);
    } catch (const StoreError& e) {
        store_alarm_.refused(e.what());
    }
}

// The store took an attempt's end.
void Daemon::attempt_ended(const Job& job) {
    jobs_changed_ = true;
    say("kivod: job %lld: %s (%s), %d of %d pages confirmed", static_cast<long long>(job.id), job_state_name(job.state),
        job.reason.c_str(), job.pages_confirmed, job.pages);
    if (job_state_final(job.state)) job_ended(job);
}

// A job ended, by its last call or a cancel: those waiting for it are
// answered, its report mailed and its owner's command run.
void Daemon::job_ended(const Job& job) {
    jobs_changed_ = true;
    requests_.job_ended(job);
    webhooks_.job_ended(job);
    prove_and_report(job);
    run_notify_command(job);
}

// The proof of sending is made in a child; the report mail that carries
// it waits for that child, any other goes now.
void Daemon::prove_and_report(const Job& job) {
    if (!proof_wanted(job)) return report_job(job);
    std::vector<Attempt> attempts;
    try {
        attempts = queue_.attempts(job.id);
    } catch (const StoreError& e) {
        say_event("", job.id, "no proof of sending: the store: %s", e.what());
        return report_job(job);
    }
    const bool mail_waits = job.mail_proof || options_.mail.proof;
    proofs_.make(job, attempts, [this, job, mail_waits] {
        jobs_changed_ = true;  // the web page shows the proof's link
        if (mail_waits) report_job(job);
    });
    if (!mail_waits) report_job(job);
}

// The job's report mail; a store that refuses to tell its calls is told
// to the alarm (the report is not mailed).
void Daemon::report_job(const Job& job) {
    try {
        mail_.report_job(job);
    } catch (const StoreError& e) {
        store_alarm_.refused(e.what());
    }
}

// What changed in this round, told to the web page's process: every
// line's status (it shows each user what they may see), and marks that the
// jobs or the received faxes changed, for it to fetch them.
void Daemon::push_web_marks() {
    if (web_.open()) {
        if (lines_changed_) {
            nlohmann::json lines = nlohmann::json::array();
            for (const LineStatus& s : scheduler_.lines()) lines.push_back(line_status_json(s));
            web_.push(nlohmann::json{{"push", "lines"}, {"lines", std::move(lines)}});
        }
        if (jobs_changed_) web_.push(nlohmann::json{{"push", "jobs"}});
        if (received_changed_) web_.push(nlohmann::json{{"push", "received"}});
    }
    lines_changed_ = jobs_changed_ = received_changed_ = false;
}

}  // namespace kivo
