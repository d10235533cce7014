// kivod's parent process: one event loop over the control socket, the
// children's report pipes and the signals, with a timer for the next due
// job. It is the queue's only writer: each report of a call is one change
// of the store. Nothing polls the store on a timer: a submission, a
// finished call or the next retry time wakes the loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mail/mailer.h"
#include "queue/call_records.h"
#include "queue/queue.h"
#include "queue/retry_policy.h"
#include "queue/store_alarm.h"
#include "service/admission.h"
#include "service/child.h"
#include "service/peer.h"
#include "service/signin_tokens.h"
#include "service/report_address.h"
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
    int listen_fd = -1;    // the control socket, listening
    MailSettings mail;     // received faxes and job reports by mail
    // Who may name a job's report address (MailGatewayUser, MailAllow).
    ReportSenders report_senders;
    int web_fd = -1;       // the link to the web page's process (non-blocking)
    pid_t web_pid = -1;    // that process, ended with the loop
    std::string web_host;  // where the page listens, for its sign-in links
    int web_port = 0;
};

class Daemon {
public:
    Daemon(DaemonOptions options, Queue& queue);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Runs until SIGTERM, SIGINT or SIGHUP and every call has ended;
    // returns the exit status (0).
    int run();

    // What the web page's process asks, one request per line on the link
    // (web/service_link.h), is answered by the calls below.
    // A preparation's end: the job's number (0 for a preview or when none
    // was made), its pages, and kivosend's line when it failed.
    using PreparedDone = std::function<void(std::int64_t job, int pages, const std::string& error)>;
    // Prepares the documents d01.. stored in `folder` (a folder of the
    // state folder) in place, as a preview: no job is made.
    void web_preview(const std::string& folder, std::vector<std::string> names, PreparedDone done);
    // A job of `owner` to `number` from the documents d01.. stored in
    // `folder`, or from a preview's prepared folder (`prepared`): the
    // folder becomes the job's.
    void web_submit(const std::string& folder, std::vector<std::string> names, const std::string& number, bool prepared,
                    std::uint32_t owner, PreparedDone done);
    // The jobs `asker` may see, and the operations on them; another's job
    // is no job at all.
    std::vector<Job> web_jobs(const Peer& asker);
    std::optional<Job> web_job(const Peer& asker, std::int64_t id);
    CancelResult web_cancel(const Peer& asker, std::int64_t id);
    RetryResult web_retry(const Peer& asker, std::int64_t id);

private:
    struct Port;
    struct Client;
    struct Preparation;

    int poll_timeout_ms();
    int due_timeout_ms();
    int port_timeout_ms();
    void close_idle_clients();
    bool has_client_sockets() const;
    void on_signal();
    void reap_children();
    void accept_client();
    void read_client(Client& c);
    void take_frames(Client& c);
    void take_client_frames(Client& c);
    void take_spool();
    void take_spool_files();
    void take_spool_file(const std::string& path);
    void reject_spool_file(const std::string& path, const std::string& why);
    void handle_request(Client& c, const std::string& payload);
    void start_preparation(Client& c);
    bool start_prepare_child(Preparation& p, int files, std::string& refusal);
    bool admit_preparation(Preparation& p, std::uint32_t user, std::uint64_t bytes, std::string& refusal);
    bool launch_preparation(Preparation& p);
    void start_admitted();
    void finish_preparation(Preparation& p, int status);
    void read_port(Port& p);
    void take_report(Port& p, const std::string& line);
    void port_child_ended(Port& p, int status);
    void rest_port(Port& p, const char* why);
    void check_watchdogs();
    void schedule();
    void schedule_unless_refused();
    void start_sender(Port& p, const Job& job);
    void start_receiver(Port& p);
    void job_ended(const Job& job);
    void attempt_ended(const Job& job);
    void fax_received(const std::string& folder_name);
    void report_job(const Job& job);
    struct WaitingMail {
        std::string what;
        std::function<bool(std::string& error)> send;
        int tries = 0;
        std::int64_t at_ms = 0;  // when it is tried again
    };
    void start_mail(const std::string& what, std::function<bool(std::string& error)> send);
    void try_mail(WaitingMail mail);
    void retry_mails();
    void reply(Client& c, const std::string& json);
    void cancel_job(Client& c, std::int64_t id);
    void web_signin_link(Client& c);
    void begin_stop();
    void read_web();
    void web_request(const std::string& line);
    void web_send(const nlohmann::json& line);
    void flush_web();
    void end_web();
    nlohmann::json lines_json(const Peer& asker) const;
    nlohmann::json live_job_json(const Job& job) const;
    void push_web_marks();

    DaemonOptions options_;
    Queue& queue_;
    SigninTokens signin_tokens_;  // the web page's sign-in links
    // A call's reports wait here while the store refuses writes.
    StoreAlarm store_alarm_;
    CallRecords records_;
    int signal_fd_ = -1;
    bool stopping_ = false;
    std::uint64_t client_serial_ = 0;
    std::int64_t accept_paused_until_ms_ = 0;  // the listener rests until then
    std::vector<std::unique_ptr<Port>> ports_;
    std::map<int, std::unique_ptr<Client>> clients_;
    std::vector<std::unique_ptr<Preparation>> preparations_;
    std::vector<pid_t> mailers_;  // children sending a mail
    // Kept submissions not yet taken in, oldest first.
    std::deque<std::string> spool_waiting_;
    // Preparations at once (one a core) and each user's bytes in flight.
    Admission admission_;
    std::uint64_t ticket_serial_ = 0;
    std::vector<std::uint64_t> admitted_;  // tickets whose turn came, to be started
    std::deque<WaitingMail> waiting_mails_;  // mails whose process did not start
    std::string web_in_, web_out_;
    // Changes the web page's process has not been told of yet.
    bool lines_changed_ = false, jobs_changed_ = false, received_changed_ = false;
};

}  // namespace kivo
