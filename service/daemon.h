// kivod's parent process: one event loop over the control socket, the
// children's report pipes, the web link and the signals, with a timer for
// the next due job. It is the queue's only writer: each report of a call
// is one change of the store. Nothing polls the store on a timer: a
// submission, a finished call or the next retry time wakes the loop.
//
// The daemon only wires its parts together and stops them in order:
//   event_loop      descriptors to handlers, the nearest deadline
//   control_socket  clients, frames, caps  -> socket_requests -> requests
//   web_link        the web page's process ------------------> requests
//   spool_intake    kept submissions -------------------------> requests
//   requests        one dispatch over what is asked -> preparations
//   preparations    submissions' pages made in children, admission
//   scheduler       ports, their children and reports -> the store
//   sip_line        kivosip, whose channels become the scheduler's ports
//   mail_out        received faxes and job reports by mail
//   fax_routing     received faxes where the Route rules send them
//   proof_of_sending  an ended job's transmission report and pages, made in a child
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mail/mailer.h"
#include "queue/api_key_store.h"
#include "queue/webhook_store.h"
#include "queue/call_records.h"
#include "queue/queue.h"
#include "queue/retry_policy.h"
#include "queue/store_alarm.h"
#include "service/control_socket.h"
#include "service/event_loop.h"
#include "service/fax_routing.h"
#include "service/webhooks.h"
#include "service/proof_of_sending.h"
#include "service/mail_out.h"
#include "service/metrics.h"
#include "service/metrics_server.h"
#include "service/preparations.h"
#include "service/report_address.h"
#include "service/requests.h"
#include "service/retention.h"
#include "service/scheduler.h"
#include "service/sip_line.h"
#include "service/socket_requests.h"
#include "service/spool_intake.h"
#include "service/web_link.h"
#include "settings/config.h"

namespace kivo {

struct DaemonOptions {
    std::string state;               // the state folder
    std::vector<std::string> ports;  // the devices served
    std::string fax_command;         // run after each received call
    std::string log_path;            // the call log
    int rings = 2;
    FaxConfig config;          // kivo.cfg as kivosend reads it
    FaxConfig receive_config;  // kivo.cfg as kivorec reads it
    RetryPolicy policy;
    // MaxPages: the most pages a submitted fax may have.
    int max_pages = 500;
    int listen_fd = -1;  // the control socket, listening
    MailSettings mail;   // received faxes and job reports by mail
    // Route: where received faxes go by line, numbers and identifier.
    std::vector<RouteRule> routes;
    // Who may name a job's report address (MailGatewayUser, MailAllow).
    ReportSenders report_senders;
    int metrics_fd = -1;   // MetricsListen's socket, listening (none: no /metrics)
    int web_fd = -1;       // the link to the web page's process (non-blocking)
    pid_t web_pid = -1;    // that process, ended with the loop
    std::string web_host;  // where the page listens, for its sign-in links
    int web_port = 0;
    std::string cover_template;                // cover.txt beside kivo.cfg, or the default
    AddressBookStore* address_book = nullptr;  // where the address book is kept (none: no book)
    ApiKeyStore* api_keys = nullptr;           // where API keys are kept (none: no keys)
    WebhookStore* webhooks = nullptr;          // webhook deliveries and secrets (none: not kept)
    WebhookPost webhook_post;                  // a try's POST, in its child
    BookLimits book_limits;                    // BookEntriesPersonal, BookEntriesShared
    // KeepReceivedDays, KeepJobsDays: how long received faxes and ended
    // jobs are kept (0: for ever).
    int keep_received_days = 90;
    int keep_jobs_days = 90;
    // The SIP line: kivosip run as a child, its channels served as ports
    // (off when sip.program is empty).
    SipLineSettings sip;
    // The received faxes as the web page's inbox finds them, for kivoq
    // faxes (none: not listed).
    std::function<ReceivedPage(const ReceivedQuery&)> received_faxes;

    // Reads kivo.cfg again as at the start (SIGHUP), into the settings a
    // running kivod swaps: config, receive_config, policy, max_pages, the
    // keep days, mail, routes, report_senders and cover_template. Also
    // sets start_only. False with the one-line reason (the file's line)
    // when the file cannot be taken; none: no reload.
    std::function<bool(DaemonOptions& fresh, std::string& error)> reread;
    // The settings only a start applies (FaxPorts, WebListen, the SIP
    // line's, ...): each key with its value as read, so that a reload
    // tells which of them changed and wait for a restart.
    std::vector<std::pair<std::string, std::string>> start_only;
};

// kivod's exit status after a drain (SIGUSR1): its calls ended, it wants
// to be started again (the service's unit restarts it on this status).
inline constexpr int drain_exit_status = 75;

class Daemon {
public:
    Daemon(DaemonOptions options, Queue& queue);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Runs until SIGTERM or SIGINT and every call has ended, or until a
    // drain (SIGUSR1) saw the last call end; SIGHUP reads kivo.cfg again.
    // Returns the exit status (0; drain_exit_status after a drain; 1 when
    // the loop could not run).
    int run();

private:
    bool recover();
    // Why kivod serves no line, or its SIP line is down; empty: nothing is.
    std::string lines_down() const;
    void on_signal();
    void reap_children();
    void begin_stop();
    void begin_drain();
    void reload();
    void attempt_ended(const Job& job);
    void end_expired_jobs();
    void job_ended(const Job& job);
    void prove_and_report(const Job& job);
    void report_job(const Job& job);
    void push_web_marks();

    DaemonOptions options_;
    Queue& queue_;
    // A call's reports wait here while the store refuses writes.
    StoreAlarm store_alarm_;
    CallRecords records_;
    EventLoop loop_;
    MailOut mail_;
    FaxRouter router_;
    Webhooks webhooks_;
    ProofMaker proofs_;
    Preparations preparations_;
    Scheduler scheduler_;
    std::unique_ptr<SipLine> sip_;
    Requests requests_;
    ControlSocket socket_;
    SocketRequests socket_requests_;
    SpoolIntake spool_;
    WebLink web_;
    Retention retention_;
    Metrics metrics_;
    std::unique_ptr<MetricsServer> metrics_server_;
    int signal_fd_ = -1;
    bool stopping_ = false;
    // A drain: nothing new starts; the stop begins when the last call ended.
    bool draining_ = false;
    bool drained_ = false;  // the stop came from the drain
    // Changes the web page's process has not been told of yet (the lines'
    // status first of all, which it does not have at its start).
    bool lines_changed_ = true, jobs_changed_ = false, received_changed_ = false;
};

}  // namespace kivo
