/*
 * Answers control-socket requests against the job queue. dispatch checks the asker's rights and
 * the request's fields, then either replies once its switch ends or passes the reply on. Sends and
 * previews go to Preparations, whose callback replies later. A wait is parked in waiters_ until
 * job_ended answers it. visible hides other users' jobs as if absent. Optional hooks are tested
 * before use: line_status, received_faxes, webhooks, address_book, on_jobs_changed and
 * on_faxes_changed.
 */
#include "service/requests.h"

#include <pwd.h>

#include <algorithm>

#include "mail/mail_message.h"
#include "service/api_keys.h"
#include "service/webhooks.h"
#include "settings/webhook_url.h"
#include "send/command_line.h"
#include "service/job_control.h"
#include "service/full_name.h"
#include "service/address_book.h"
#include "service/log_line.h"
#include "service/messages.h"
#include "service/retention.h"
#include "service/service_clock.h"

namespace kivo {

namespace {

// A job queued again from the web page has a day again.
constexpr std::int64_t kill_after_seconds = 24 * 60 * 60;

}  // namespace

// At least one digit is required, so a string made only of dial symbols is refused.
// check_recipient relies on a non-dialable number being looked up as a name.
bool dialable(const std::string& number) {
    return !number.empty() && number.size() <= max_number_length && is_dial_string(number) &&
           std::any_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Submitting submitting_from(const Request& r, std::vector<std::string> documents) {
    Submitting s;
    s.job.number = r.number;
    s.job.notify = r.notify;
    s.job.report_to = r.report_to;
    s.job.submission = r.submission;
    s.job.one_dimensional_only = r.options.one_d;
    s.job.mail_proof = r.proof;
    s.fax_file = r.options.fax_file;
    s.dither = r.options.dither;
    s.resolution = r.options.resolution;
    s.names = r.files;
    s.documents = std::move(documents);
    s.cover = r.cover;
    s.cover_fields = r.cover_fields;
    s.webhook = r.webhook;
    return s;
}

Requests::Requests(Queue& queue, Preparations& preparations, RequestsSettings settings,
                   std::function<void(const Job&)> ended, std::function<void(std::int64_t)> end_call,
                   std::function<bool()> web_served)
    : queue_(queue),
      preparations_(preparations),
      settings_(std::move(settings)),
      ended_(std::move(ended)),
      end_call_(std::move(end_call)),
      web_served_(std::move(web_served)) {}

// The checks run in order: number, notify path, then report address. report_to is replaced by the
// plain address parsed from it, and the permission check uses that plain form. An empty report_to
// passes and stays empty.
std::string Requests::check_send(const Peer& asker, std::string& number, std::string& notify,
                                 std::string& report_to) const {
    if (!dialable(number)) return bad_number_message();
    if (!notify.empty() && notify[0] != '/') return "the command to run must be named by its full path";
    // The report address goes into a mail header: one address, as the
    // mail library reads it, kept in its plain form.
    std::string plain, error;
    if (!report_to.empty() && !parse_one_mail_address(report_to, plain, error)) return "report_to: " + printable(error);
    if (!plain.empty() && !may_report_to(settings_.report_senders, asker.uid, plain))
        return "report_to: only the mail gateway may name the report's address";
    report_to = plain;
    return "";
}

std::string Requests::check_webhook(const std::string& url) const {
    if (url.empty()) return "";
    if (webhooks == nullptr) return "webhook: kivod keeps no webhooks";
    WebhookUrl parsed;
    std::string error;
    // The parsed URL is discarded; only its validity counts here.
    if (!parse_webhook_url(url, parsed, error)) return "webhook: " + error;
    return "";
}

// A job that is not the asker's is told of as no job at all.
std::optional<Job> Requests::visible(const Peer& asker, std::int64_t id) {
    std::optional<Job> j = queue_.job(id);
    if (j && !may_see(asker, j->owner)) return std::nullopt;
    return j;
}

// Each request is answered once here or handed on. The reply goes out at the end of the switch, or
// is moved into a Preparations callback, or is stored in waiters_.
void Requests::dispatch(Asking a, Reply reply, std::function<bool()> present) {
    Answered out;
    out.what = a.what;
    out.asked_job = a.job;
    out.asked_fax = a.fax;
    // Lines are fetched before the switch so that status can filter them. Every immediate answer
    // carries them.
    std::vector<LineStatus> lines = line_status ? line_status() : std::vector<LineStatus>{};
    // This callback answers sends and previews once preparation ends. For a send it also fires
    // on_jobs_changed a second time, after the job exists.
    const auto prepared = [this, what = a.what, reply](const Prepared& p) {
        if (what == Ask::send && on_jobs_changed) on_jobs_changed();
        Answered done;
        done.what = what;
        done.prepared = p;
        done.error = p.error;
        done.again = p.again;
        reply(done);
    };
    switch (a.what) {
    case Ask::send: {
        Submitting& s = a.submit;
        // check_recipient may swap an address-book name for its number before check_send checks
        // that the number is dialable. The first error stops the rest, and the schedule is applied
        // only after every check passes.
        out.error = check_recipient(a.asker, s.job.number, s.job.recipient);
        if (out.error.empty()) out.error = check_send(a.asker, s.job.number, s.job.notify, s.job.report_to);
        if (out.error.empty()) out.error = schedule_refusal(a.schedule, now_seconds());
        if (out.error.empty()) out.error = check_webhook(s.webhook);
        if (out.error.empty()) apply_schedule(a.schedule, now_seconds(), s.job);
        if (!out.error.empty()) {
            out.prepared.error = out.error;
            break;
        }
        // The owner always comes from the connection's uid, never from the request.
        s.job.owner = a.asker.uid;
        if (s.cover && s.cover_fields.from.empty()) s.cover_fields.from = full_name_of(a.asker.uid);
        if (on_jobs_changed) on_jobs_changed();
        if (s.webhook.empty()) return preparations_.submit(std::move(s), prepared);
        // The job's webhook is kept once the job is: its end is posted there.
        std::string url = s.webhook;
        // The webhook is stored only when preparation produced a job (id > 0). A StoreError is
        // logged, and the asker is still answered.
        return preparations_.submit(std::move(s), [this, url, prepared](const Prepared& p) {
            if (p.job > 0) {
                try {
                    webhooks->set_job_webhook(p.job, url);
                } catch (const StoreError& e) {
                    say("kivod: job %lld: its webhook not kept: %s", static_cast<long long>(p.job), e.what());
                }
            }
            prepared(p);
        });
    }
    case Ask::preview:
        return preparations_.preview(a.asker.uid, a.client, a.preview_folder, std::move(a.submit.names),
                                     a.submit.resolution, prepared,
                                     a.submit.cover ? &a.submit.cover_fields : nullptr,
                                     dialable(a.submit.job.number) ? a.submit.job.number : "");
    case Ask::find:
        // Whether a submission arrived, asked after its answer was lost:
        // only the asker's own submissions are found.
        out.job = queue_.submitted_job(a.asker.uid, a.submission);
        break;
    case Ask::list:
        if (a.paged) {
            JobQuery query = a.job_query;
            // Anyone not in the admin group is limited to their own jobs, whatever owner the query
            // named.
            query.owner = a.asker.admin ? std::nullopt : std::optional<std::uint32_t>(a.asker.uid);
            JobPage page = queue_.job_page(query);
            out.paged = true;
            out.jobs = std::move(page.jobs);
            out.jobs_total = page.total;
            out.jobs_live = page.live;
            out.job_query = query;
        } else {
            out.jobs = queue_.jobs(a.asker.admin ? std::nullopt : std::optional<std::uint32_t>(a.asker.uid));
        }
        break;
    case Ask::show:
        out.job = visible(a.asker, a.job);
        if (out.job)
            out.attempts = queue_.attempts(out.job->id);
        else
            out.error = "no job " + std::to_string(a.job);
        break;
    case Ask::job: out.job = visible(a.asker, a.job); break;
    case Ask::cancel: out.cancelled = cancel(a.asker, a.job); break;
    case Ask::retry: out.retried = retry(a.asker, a.job); break;
    case Ask::alter: out.error = alter(a.asker, a.job, a.schedule, a.new_number); break;
    case Ask::resend: out.resent = resend(a.asker, a.job, a.new_number, out.error); break;
    case Ask::remove_job: out.removed = remove_job(a.asker, a.job); break;
    case Ask::remove_fax:
        // Received faxes are the kivo group's, as they see them.
        if (!a.asker.admin)
            out.error = "only the kivo group deletes received faxes";
        else
            out.removed = remove_fax(a.asker, a.fax);
        break;
    case Ask::faxes:
        // Received faxes are the kivo group's, as on the web page's inbox.
        if (!a.asker.admin)
            out.error = "received faxes are shown to root and the group kivo only";
        else if (!received_faxes)
            out.error = "kivod lists no received faxes";
        else
            out.received = received_faxes(a.received);
        break;
    case Ask::wait:
        out.job = visible(a.asker, a.job);
        if (!out.job) {
            out.error = "no job " + std::to_string(a.job);
        } else if (!job_state_final(out.job->state)) {
            // Those who left are let go here, so that the list holds no
            // more than the askers still waiting.
            waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(),
                                          [](const Waiter& w) { return w.present && !w.present(); }),
                           waiters_.end());
            // The reply is kept, not called; job_ended sends it.
            waiters_.push_back(Waiter{out.job->id, std::move(reply), std::move(present)});
            return;
        }
        break;
    case Ask::web_link:
        // A sign-in token for the asker, and where the web page takes it.
        if (!web_served_ || !web_served_()) {
            out.error = "kivod serves no web page";
        } else {
            // When getpwuid finds no entry, the user's name stays the uid's digits.
            SigninUser user{a.asker.uid, std::to_string(a.asker.uid), a.asker.admin};
            if (const passwd* pw = getpwuid(a.asker.uid)) user.name = pw->pw_name;
            const std::string token = signin_tokens_.issue(user, SigninTokens::Clock::now());
            out.link = signin_link(settings_.web_host, settings_.web_port);
            out.token = token;
        }
        break;
    case Ask::signin: out.user = signin_tokens_.redeem(a.token, SigninTokens::Clock::now()); break;
    case Ask::status:
        // Each line is reduced to what this asker may see of it.
        for (LineStatus& s : lines) s = line_status_seen_by(s, a.asker.uid, a.asker.admin);
        if (lines_down) out.down = lines_down();
        break;
    case Ask::book_list:
    case Ask::book_add:
    case Ask::book_remove: book(a, out); break;
    case Ask::key_create:
    case Ask::key_list:
    case Ask::key_revoke:
    case Ask::key_check: answer_key_request(api_keys, a, out); break;
    case Ask::webhook_secret: answer_webhook_secret(webhooks, a, out); break;
    }
    // The phase of a job in a call goes only with a job the asker may see.
    out.lines = std::move(lines);
    reply(out);
}

CancelResult Requests::cancel(const Peer& asker, std::int64_t id) {
    if (!visible(asker, id)) return CancelResult::not_found;
    // A cancel on a job in a call only asks end_call_ to end that call, and returns in_call. Only
    // a real cancel reloads the job and reports its end through ended_.
    const CancelResult r = queue_.cancel(id, now_seconds());
    if (r == CancelResult::cancelled) {
        if (on_jobs_changed) on_jobs_changed();
        say("kivod: job %lld cancelled", static_cast<long long>(id));
        if (std::optional<Job> now = queue_.job(id)) ended_(*now);
    } else if (r == CancelResult::in_call) {
        end_call_(id);
    }
    return r;
}

RetryResult Requests::retry(const Peer& asker, std::int64_t id) {
    if (!visible(asker, id)) return RetryResult::not_found;
    const std::int64_t now = now_seconds();
    // A retried job gets a fresh kill time one day from now.
    const RetryResult r = queue_.retry(id, now, now + kill_after_seconds);
    if (r == RetryResult::queued) {
        if (on_jobs_changed) on_jobs_changed();
        say("kivod: job %lld queued again", static_cast<long long>(id));
    }
    return r;
}

std::string Requests::check_recipient(const Peer& asker, std::string& number, std::string& name) {
    // Cleared first, so a number dialled as given carries no recipient name.
    name.clear();
    // Without an address book a name is told as a number that dials nothing.
    if (dialable(number) || address_book == nullptr) return "";
    // A name unknown to the book returns its error, and number is left unchanged.
    const Recipient r = AddressBook(*address_book).resolve(asker, number);
    if (!r.error.empty()) return r.error;
    number = r.number;
    name = r.name;
    return "";
}

void Requests::book(const Asking& a, Answered& out) {
    if (address_book == nullptr) {
        out.error = "kivod keeps no address book";
        return;
    }
    // scope is read for every action but only logged by add and remove.
    AddressBook book(*address_book, book_limits);
    const char* scope = a.entry.shared ? "shared" : "personal";
    switch (a.what) {
    case Ask::book_list: {
        BookPage page = book.list(a.asker, a.book_offset, a.book_limit);
        out.entries = std::move(page.entries);
        out.book_offset = page.offset;
        out.book_total = page.total;
        break;
    }
    case Ask::book_add:
        out.error = book.add(a.asker, a.entry);
        if (out.error.empty())
            say("kivod: address book: %s entry %s (%s) added by uid %u", scope, a.entry.name.c_str(),
                a.entry.number.c_str(), a.asker.uid);
        break;
    case Ask::book_remove:
        out.error = book.remove(a.asker, a.entry.shared, a.entry.name);
        if (out.error.empty())
            say("kivod: address book: %s entry %s removed by uid %u", scope, a.entry.name.c_str(), a.asker.uid);
        break;
    default: break;
    }
}

RemoveResult Requests::remove_job(const Peer& asker, std::int64_t id) {
    if (!visible(asker, id)) return RemoveResult::not_found;
    // The asker's visibility is checked first; remove_ended_job decides what may be removed.
    const RemoveResult r = remove_ended_job(queue_, settings_.state, id);
    if (r == RemoveResult::removed) {
        if (on_jobs_changed) on_jobs_changed();
        say("kivod: job %lld deleted by uid %u", static_cast<long long>(id), asker.uid);
    }
    return r;
}

RemoveResult Requests::remove_fax(const Peer& asker, const std::string& name) {
    // The asker is used only in the log line. The admin check is made in dispatch.
    if (!remove_received_fax(settings_.state, name)) return RemoveResult::not_found;
    if (on_faxes_changed) on_faxes_changed();
    // A name that was removed is a call folder's: digits, '_' and '-'.
    say("kivod: received fax %s deleted by uid %u", name.c_str(), asker.uid);
    return RemoveResult::removed;
}

void Requests::job_ended(const Job& job) {
    std::vector<Waiter> ended;
    // Matching waiters are moved out before any reply is called, so a reply can change waiters_
    // without breaking this loop.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->job == job.id) {
            ended.push_back(std::move(*it));
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
    Answered out;
    out.what = Ask::wait;
    out.job = job;
    for (const Waiter& w : ended)
        if (!w.present || w.present()) w.reply(out);
}

}  // namespace kivo
