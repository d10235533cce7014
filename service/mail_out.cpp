/*
 * Sends kivod's mail from short-lived children. fax_received logs a received fax and, when MailTo
 * is set, mails it; fax_to mails one fax to one address; report_job mails a job's report. Each
 * goes through start and try_mail, which start a child that builds, sends and logs one mail; its
 * pid stays in mailers_ until child_ended claims it. When no child starts, the mail waits in
 * waiting_ with a retry time, and the loop uses next_ms to sleep and retry to try again.
 */
#include "service/mail_out.h"

#include <pwd.h>

#include <algorithm>

#include "mail/fax_mail.h"
#include "mail/job_report.h"
#include "platform/child_process.h"
#include "service/log_line.h"
#include "service/proof_of_sending.h"
#include "service/received_fax.h"
#include "service/send_child.h"
#include "service/service_clock.h"
#include "service/state_layout.h"

namespace kivo {

namespace {

// A mail whose process could not start is tried again a minute later, a
// few times; at most this many wait at once.
constexpr std::int64_t mail_retry_ms = 60 * 1000;
constexpr int mail_tries = 3;
constexpr std::size_t max_waiting_mails = 32;

}  // namespace

MailOut::MailOut(MailSettings settings, std::string state, Queue& queue)
    : settings_(std::move(settings)), state_(std::move(state)), queue_(queue) {}

// Every received fax that left a folder passes here once, its record
// (received/NAME/fax.json) written.
void MailOut::fax_received(const std::string& name, bool to_mail_to) {
    // A name that fails is_call_folder_name is dropped without a log line.
    if (!is_call_folder_name(name)) return;
    const std::string folder = received_fax_folder(state_, name);
    const std::optional<ReceivedFax> fax = read_received_fax(folder);
    if (!fax) {
        say("kivod: received/%s: no record of the fax", name.c_str());
        return;
    }
    // Job 0 leaves the job out, so what reads "port P: received/NAME", or just "received/NAME"
    // when the record has no port.
    const std::string place = event_place(fax->port, 0);
    const std::string what = (place.empty() ? "" : place + ": ") + "received/" + name;
    const std::string refused = fax->refused > 0 ? ", " + std::to_string(fax->refused) + " refused" : "";
    // The numbers the line gave (a SIP call's always, a modem's with caller
    // information), as routing sees them.
    const std::string numbers = (fax->caller.empty() ? "" : ", caller " + printable(fax->caller)) +
                                (fax->called.empty() ? "" : ", called " + printable(fax->called));
    say("kivod: %s: %d page%s%s, %s%s", what.c_str(), fax->pages, fax->pages == 1 ? "" : "s", refused.c_str(),
        printable(fax->status).c_str(), numbers.c_str());
    // The fax has been logged by now, so it shows in the log even when no MailTo is set or routing
    // decides where it goes.
    if (settings_.to.empty() || !to_mail_to) return;
    // The closure holds its own copy of the record and the folder because it may run on a later
    // retry, after this call has returned. settings_ is read through this when the closure runs,
    // so new settings apply to it.
    start(what, [this, fax = *fax, folder](std::string& error) {
        OutgoingMail mail;
        return fax_mail(fax, folder, settings_.from, settings_.to, mail, error) && send_mail(settings_, mail, error);
    });
}

void MailOut::fax_to(const ReceivedFax& fax, const std::string& folder, const std::string& address,
                     const std::string& what) {
    start(what, [this, fax, folder, address](std::string& error) {
        OutgoingMail mail;
        return fax_mail(fax, folder, settings_.from, {address}, mail, error) && send_mail(settings_, mail, error);
    });
}

void MailOut::report_job(const Job& job) {
    std::string to = job.report_to;
    if (to.empty()) {
        // Without a report address, the owner is mailed only when mail is on, and the account name
        // serves as a local address.
        if (!settings_.on) return;
        const passwd* pw = getpwuid(job.owner);
        if (pw == nullptr) {
            say("kivod: job %lld: no report: its owner %u has no account", static_cast<long long>(job.id), job.owner);
            return;
        }
        to = pw->pw_name;
    }
    // The attempts, the first page's path and the proof's path are gathered here in the parent.
    // The closure then only builds and sends.
    const std::vector<Attempt> attempts = queue_.attempts(job.id);
    const std::string first_page = job_folder(state_, job.id) + "/" + job_page_name(1);
    // The proof when the job or MailProof asks for it, and one was made.
    const std::string proof =
        (job.mail_proof || settings_.proof) && proof_wanted(job) ? proof_path(job_folder(state_, job.id)) : "";
    start("job " + std::to_string(job.id) + " report to " + to,
          [this, job, attempts, first_page, to, proof](std::string& error) {
              OutgoingMail mail = job_report(job, attempts, first_page, settings_.from, to);
              if (!proof.empty()) attach_proof(mail, job, proof);
              return send_mail(settings_, mail, error);
          });
}

void MailOut::start(const std::string& what, std::function<bool(std::string& error)> send) {
    try_mail(WaitingMail{what, std::move(send), 0, 0});
}

void MailOut::try_mail(WaitingMail mail) {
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
    // A pid below zero means no child started.
    if (pid < 0) {
        ++mail.tries;
        // Worked count with mail_tries 3: the first failure sets tries to 1 and queues the mail, a
        // failed retry sets it to 2 and queues it again, and the third failure drops it with this
        // line. A full waiting_ or a stop drops the mail at once.
        if (mail.tries >= mail_tries || waiting_.size() >= max_waiting_mails || stopping_) {
            say("kivod: %s: not mailed: no process for it (%d tries)", what.c_str(), mail.tries);
            return;
        }
        // Every mail is queued at now plus the same delay, so waiting_ stays in time order as long
        // as now_ms does not go back. retry and next_ms rely on that by looking only at the front.
        mail.at_ms = now_ms() + mail_retry_ms;
        waiting_.push_back(std::move(mail));
        return;
    }
    mailers_.push_back(pid);
}

void MailOut::retry() {
    const std::int64_t now = now_ms();
    std::deque<WaitingMail> due;
    // try_mail may push a mail back onto waiting_, so the due ones are moved out first and tried
    // from their own list.
    while (!waiting_.empty() && waiting_.front().at_ms <= now) {
        due.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    for (WaitingMail& m : due) try_mail(std::move(m));
}

int MailOut::next_ms() const {
    if (waiting_.empty()) return -1;
    // The added millisecond makes a poll timed from this wake after the retry time, not just
    // before it. The clamp keeps the value between zero and one day, which fits an int; a mail due
    // in 1000 ms gives 1001.
    return static_cast<int>(std::clamp<std::int64_t>(waiting_.front().at_ms - now_ms() + 1, 0, 24 * 3600 * 1000));
}

bool MailOut::child_ended(pid_t pid) {
    const auto it = std::find(mailers_.begin(), mailers_.end(), pid);
    // A pid not in mailers_ belongs to some other kind of child, and the caller deals with it.
    if (it == mailers_.end()) return false;
    mailers_.erase(it);
    return true;
}

void MailOut::tell_unsent() const {
    for (const WaitingMail& m : waiting_)
        say("kivod: %s: not mailed: no process for it before the stop", m.what.c_str());
}

}  // namespace kivo
