// What kivod is asked, whoever asks: one dispatch over the request types,
// used by the control socket (kivoq, the mail gateway), the spool of kept
// submissions and the web page's link. A front end reads its own wire
// format into an Asking and writes the Answered back in it; the work of
// each request (a submission's preparation, a cancel, ...) exists once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "queue/address_book_store.h"
#include "queue/api_key_store.h"
#include "queue/webhook_store.h"
#include "service/address_book.h"
#include "queue/queue.h"
#include "service/peer.h"
#include "service/line_status.h"
#include "service/messages.h"
#include "service/preparations.h"
#include "service/received_fax.h"
#include "service/report_address.h"
#include "service/signin_tokens.h"

namespace kivo {

enum class Ask {
    send,      // a submission: a job from its documents
    preview,   // the web page's preview: pages, no job
    find,      // the asker's job made from a submission id
    list,      // the jobs the asker may see
    show,      // one job with its attempts
    job,       // one job
    cancel,    // ends a job, or its call
    retry,     // queues an ended job again
    wait,      // answered when the job has ended
    web_link,  // a sign-in link to the web page
    signin,    // a sign-in link's token redeemed by the web page
    status,    // what each line does now
    alter,     // changes a job that waits for its call
    resend,    // a new job with an ended job's pages
    // The address book: the asker's own entries and the shared ones
    // listed, an entry added, one removed.
    book_list,
    book_add,
    book_remove,
    remove_job,  // an ended job deleted with its folder
    remove_fax,  // a received fax deleted (the kivo group only)
    faxes,       // the received faxes, a page of them (the kivo group only, as on the web page)
    // API keys (api_keys.h): one made for the asker, the asker's listed,
    // one of theirs revoked; and a key's owner and scopes found by its
    // hash for the web page.
    key_create,
    key_list,
    key_revoke,
    key_check,
    webhook_secret,  // a new signing secret for a webhook's address (the kivo group only)
};

// The received faxes asked for: `limit` from `offset` of those whose
// fields hold `search` (any case), newest first; and how many match.
struct ReceivedQuery {
    std::string search;
    std::size_t offset = 0;
    std::size_t limit = 50;
};
struct ReceivedPage {
    std::vector<ReceivedFax> faxes;
    std::size_t total = 0;
};

struct Asking {
    Ask what = Ask::list;
    Peer asker;                  // who asks; a job not theirs is no job at all
    std::int64_t job = 0;        // show, job, cancel, retry, wait
    std::string submission;      // find
    std::string token;           // signin
    std::string preview_folder;  // preview: the upload's folder
    std::uint64_t client = 0;    // preview: who waits for it, for client_left (0: none)
    std::string fax;             // remove_fax: the received fax's folder name
    Submitting submit;           // send; preview: the names
    JobSchedule schedule;        // send, alter
    std::string new_number;      // alter, resend: the number instead (empty: the same)
    BookEntry entry;             // book_add; book_remove: its name and scope
    ReceivedQuery received;      // faxes
    // list: a page of the jobs (the owner set from the asker), or when
    // not paged every job the asker may see.
    bool paged = false;
    JobQuery job_query;
    std::size_t book_offset = 0;  // book_list: the first entry of the page asked for
    std::size_t book_limit = 100;  // book_list: the entries asked for (max_book_page at most)
    ApiKey key;                    // key_create: its name and scopes; key_revoke: its id
    std::string key_hash;          // key_check
    std::string webhook_url;       // webhook_secret
};

struct Answered {
    Ask what = Ask::list;
    std::int64_t asked_job = 0;     // the job named in the request
    std::string asked_fax;          // the received fax named in the request
    std::string error;              // refused, in one line; empty when done
    bool again = false;             // the trouble is kivod's own and passes
    std::vector<Job> jobs;          // list
    bool paged = false;             // list: a page, with how many match
    std::size_t jobs_total = 0;     // list, paged: the jobs that match the search
    std::size_t jobs_live = 0;      // list, paged: the asker's jobs queued, in a call or waiting
    JobQuery job_query;             // list, paged: the page asked for
    std::optional<Job> job;         // find, show, job, wait (the ended job)
    std::vector<Attempt> attempts;  // show
    std::string proof;              // show: the path of its proof of sending, when one was made
    CancelResult cancelled = CancelResult::not_found;
    RetryResult retried = RetryResult::not_found;
    std::int64_t resent = 0;         // resend: the new job
    RemoveResult removed = RemoveResult::not_found;  // remove_job, remove_fax
    Prepared prepared;               // send, preview
    std::string link;                // web_link: the web page's sign-in address
    std::string token;               // web_link: the token to post there
    std::optional<SigninUser> user;  // signin
    // status: every line as the asker may see it; find, list, show, job,
    // wait: the lines in a call, for the phase of the asker's jobs.
    std::vector<LineStatus> lines;
    std::string down;                // status: why kivod serves no line, or its SIP line is down; empty: not
    std::vector<BookEntry> entries;  // book_list: a page of them
    std::size_t book_offset = 0;     // book_list: the page's first entry
    std::size_t book_total = 0;      // book_list: the entries in all
    ReceivedPage received;           // faxes
    std::vector<ApiKey> keys;        // key_list
    ApiKey key;                      // key_create: the key made; key_check: the key found (user: its owner)
    std::string key_secret;          // key_create: the key itself, shown once; webhook_secret: the secret
};

// Where an answer goes; called once per request, at once or later.
using Reply = std::function<void(const Answered&)>;

struct RequestsSettings {
    ReportSenders report_senders;  // who may name a job's report address
    std::string web_host;          // where the web page listens, for its links
    int web_port = 0;
    std::string state;  // the state folder, for a job's pages sent again and what a removal takes away
};

class Requests {
public:
    // `ended` runs for a job that ended by a request (a cancel); `end_call`
    // ends the call a job is in; `web_served` tells whether the web page is
    // there.
    Requests(Queue& queue, Preparations& preparations, RequestsSettings settings, std::function<void(const Job&)> ended,
             std::function<void(std::int64_t job)> end_call, std::function<bool()> web_served);

    // Answers `asking` through `reply`. A wait for a job that has not
    // ended is answered at its end while `present` says the asker is still
    // there. Throws StoreError when the store refuses (nothing changed).
    void dispatch(Asking asking, Reply reply, std::function<bool()> present = nullptr);
    // The client named `client` in a preview's Asking went away.
    void client_left(std::uint64_t client) { preparations_.client_left(client); }

    // Why a submission is refused before its documents come: a number
    // that dials nothing, a command not named by its full path, a report
    // address that is not one address or not the asker's to name. Empty
    // when it is taken; the report address is kept in its plain form.
    std::string check_send(const Peer& asker, std::string& number, std::string& notify, std::string& report_to) const;
    // Why a job's webhook address is refused; empty when taken (or none).
    std::string check_webhook(const std::string& url) const;

    // A number as the asker gave it: one that dials is kept; otherwise it
    // is the name of an entry of the asker's address book, made its number
    // with `name` set to the entry's. Why neither, empty when done.
    std::string check_recipient(const Peer& asker, std::string& number, std::string& name);

    // A job ended: those waiting for it are answered.
    void job_ended(const Job& job);
    // Who may name a report address from now on (kivo.cfg read again).
    void set_report_senders(ReportSenders senders) { settings_.report_senders = std::move(senders); }

    // The lines' live status (the scheduler's), and what is told when a
    // request changed the jobs (a submission, a cancel, a retry).
    std::function<std::vector<LineStatus>()> line_status;
    // Why kivod serves no line, or its SIP line is down (empty: nothing is).
    std::function<std::string()> lines_down;
    std::function<void()> on_jobs_changed;
    // Where the address book is kept (none: every book request is refused),
    // and the entries each of its books may hold.
    AddressBookStore* address_book = nullptr;
    BookLimits book_limits;
    // What is told when a request removed a received fax.
    std::function<void()> on_faxes_changed;
    // The received faxes as the web page's inbox finds them (none: every
    // faxes request is refused).
    std::function<ReceivedPage(const ReceivedQuery&)> received_faxes;
    // Where API keys are kept (none: every key request is refused).
    ApiKeyStore* api_keys = nullptr;
    // Where webhook secrets are kept (none: refused).
    WebhookStore* webhooks = nullptr;

private:
    struct Waiter {
        std::int64_t job = 0;
        Reply reply;
        std::function<bool()> present;
    };
    std::optional<Job> visible(const Peer& asker, std::int64_t id);
    void submit(Asking& asking, const Reply& reply);
    CancelResult cancel(const Peer& asker, std::int64_t id);
    RetryResult retry(const Peer& asker, std::int64_t id);
    // job_control.cpp: why an alter or resend was refused (empty: done).
    std::string alter(const Peer& asker, std::int64_t id, const JobSchedule& schedule, const std::string& number);
    std::int64_t resend(const Peer& asker, std::int64_t id, const std::string& number, std::string& error);
    void book(const Asking& asking, Answered& out);
    RemoveResult remove_job(const Peer& asker, std::int64_t id);
    RemoveResult remove_fax(const Peer& asker, const std::string& name);

    Queue& queue_;
    Preparations& preparations_;
    RequestsSettings settings_;
    std::function<void(const Job&)> ended_;
    std::function<void(std::int64_t)> end_call_;
    std::function<bool()> web_served_;
    SigninTokens signin_tokens_;  // the web page's sign-in links
    std::vector<Waiter> waiters_;
};

// A send request of the socket or the spool as a submission, with its
// documents' bytes.
Submitting submitting_from(const Request& request, std::vector<std::string> documents);

// A number kivod dials: a dial string with at least one digit (one of only
// blanks, pauses and signs dials nothing).
bool dialable(const std::string& number);

}  // namespace kivo
