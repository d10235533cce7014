// The mail kivod sends: a received fax to MailTo, a finished job's report
// to its report address or its owner. Each mail is built and handed to the
// mail server in a child of its own, so that neither a slow mail server
// nor a large PDF holds up the loop; the child tells in kivod's log
// whether it was sent. A mail not sent loses nothing: the fax stays in
// received/, the job in the queue. One whose process could not start is
// tried again a minute later, a few times.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "mail/mailer.h"
#include "queue/queue.h"
#include "service/received_fax.h"

namespace kivo {

class MailOut {
public:
    MailOut(MailSettings settings, std::string state, Queue& queue);

    // A received fax (received/NAME, its record written): told in the log,
    // and mailed to MailTo when kivod mails received faxes and `to_mail_to`
    // (false when a routing rule decides where the fax goes).
    void fax_received(const std::string& name, bool to_mail_to = true);
    // A received fax (its record, its folder) mailed to one address that a
    // routing rule names; `what` names fax and address in the log.
    void fax_to(const ReceivedFax& fax, const std::string& folder, const std::string& address, const std::string& what);
    // A finished job's report: to the address it was submitted with, else,
    // when kivod sends mail at all, to its owner's local account.
    void report_job(const Job& job);
    // Tries again the mails whose time came.
    void retry();
    // When the next mail is to be tried again; -1 for none.
    int next_ms() const;
    // A child ended: true when it was a mail's.
    bool child_ended(pid_t pid);
    // Mails whose process does not start from now on are not kept.
    void begin_stop() { stopping_ = true; }
    // Mail processes are running.
    bool busy() const { return !mailers_.empty(); }
    // The mail settings from now on (kivo.cfg read again): mails still
    // waiting for a try go out with them too.
    void set_settings(MailSettings settings) { settings_ = std::move(settings); }
    // Tells in the log the mails still waiting for a process.
    void tell_unsent() const;

private:
    struct WaitingMail {
        std::string what;
        std::function<bool(std::string& error)> send;
        int tries = 0;
        std::int64_t at_ms = 0;  // when it is tried again
    };
    void start(const std::string& what, std::function<bool(std::string& error)> send);
    void try_mail(WaitingMail mail);

    MailSettings settings_;
    std::string state_;
    Queue& queue_;
    bool stopping_ = false;
    std::vector<pid_t> mailers_;       // children sending a mail
    std::deque<WaitingMail> waiting_;  // mails whose process did not start
};

}  // namespace kivo
