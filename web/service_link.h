// The web page's process and kivod's loop, joined by one socket pair.
//
// kivod starts the web server in a process of its own, before it has any
// thread, so that kivod itself stays single-threaded: it forks a process
// for every call, and a child forked while another thread held a lock
// (the allocator's, the time zone's) would wait on that lock for ever.
// The web process asks the loop for what only the loop may read or
// change (the queue, preparations), one JSON line per request, each
// answered by a line with the same "id"; received faxes, page files and
// the call log it reads from the state folder itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "queue/address_book_store.h"
#include "service/address_book.h"
#include "queue/job.h"
#include "queue/queue.h"
#include "service/cover_options.h"
#include "service/page_resolution.h"
#include "web/schedule_routes.h"
#include "web/web_access.h"

namespace kivo {

// A preparation's end: the job's number (0 for a preview or when none was
// made), its pages, and the line that says why it failed.
struct Prepared {
    std::int64_t job = 0;
    int pages = 0;
    std::string error;
};

// An API key's owner, with their rights now, and what the key opens.
struct KeyUser {
    WebUser user;
    unsigned scopes = 0;  // ApiScope bits
};

// A job, and while it is in a call, the call's phase ("dialling ...")
// and its line; both empty otherwise.
struct LiveJob {
    Job job;
    std::string phase;
    std::string line;
};

// A page of the outbox: its jobs, newest first, how many match its search,
// and how many of the user's jobs are queued, in a call or waiting.
struct LiveJobPage {
    std::vector<LiveJob> jobs;
    std::size_t total = 0;
    std::size_t live = 0;
};

// The web process's end. Every call waits for kivod's answer; nothing
// when kivod has gone (the process then ends: see on_closed).
class ServiceLink {
public:
    // Takes the descriptor; on_closed runs (on the link's reader thread)
    // once kivod's end has closed. Starts no thread: see start.
    ServiceLink(int fd, std::function<void()> on_closed);
    ~ServiceLink();
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    // The first line, before any request: {"port": N} or {"error": "..."}.
    void hello(const nlohmann::json& line);
    // What kivod tells unasked ({"push": KIND, ...}: the lines' status,
    // marks that the jobs or the received faxes changed) goes to `on_push`,
    // called on the link's reader thread. Set before start.
    void on_push(std::function<void(const nlohmann::json&)> on_push) { on_push_ = std::move(on_push); }
    // Starts reading kivod's answers, on a thread of its own.
    void start();

    // The user a sign-in token was made for, or none when kivod refuses it
    // (unknown, used or expired).
    std::optional<std::optional<WebUser>> signin(const std::string& token);
    // The owner of the API key whose SHA-256 is `hash`, or none when kivod
    // knows no such key (never made, or revoked).
    std::optional<std::optional<KeyUser>> api_key(const std::string& hash);

    // The job operations carry the session's user: kivod shows and changes
    // only what that user may (their own jobs; an admin's, all).
    std::optional<std::vector<LiveJob>> jobs(const WebUser& user);
    // A page of them as `query` asks (its owner is the user's or, for an
    // admin, everyone's): kivod pages and searches its store, so only the
    // page comes over the link.
    std::optional<LiveJobPage> job_page(const WebUser& user, const JobQuery& query);
    std::optional<std::optional<Job>> job(const WebUser& user, std::int64_t id);
    std::optional<CancelResult> cancel(const WebUser& user, std::int64_t id);
    std::optional<RetryResult> retry(const WebUser& user, std::int64_t id);
    // An ended job, or a received fax (by its folder's name), deleted.
    std::optional<RemoveResult> remove_job(const WebUser& user, std::int64_t id);
    std::optional<RemoveResult> remove_fax(const WebUser& user, const std::string& name);
    // A job of `user` to `number` from the documents d01.. of the upload
    // `id`, or from the preview `id` (`prepared`). Ids, not paths: kivod
    // finds them in the page's own folder. A preview's pages keep the
    // resolution they were made at. `webhook`: where the job's end is
    // posted (empty: nowhere).
    std::optional<Prepared> submit(const WebUser& user, const std::string& id, const std::vector<std::string>& names,
                                   const std::string& number, bool prepared, Resolution resolution,
                                   const FormSchedule& schedule = {}, const CoverOptions& cover = {},
                                   const std::string& submission = "", const std::string& webhook = "");
    // An ended job's pages as a new job, to `number` (empty: the same):
    // the new job, or 0 with kivod's reason.
    std::optional<std::pair<std::int64_t, std::string>> resend(const WebUser& user, std::int64_t id,
                                                               const std::string& number);
    // The documents d01.. of the preview `id` prepared in place, no job made.
    // A cover page asked for goes first, for `user` and `number`. While it
    // waits, `gone` is asked now and then whether the browser went away:
    // then kivod stops the preparation and the answer is none.
    std::optional<Prepared> preview(const std::string& id, const std::vector<std::string>& names, Resolution resolution,
                                    const CoverOptions& cover = {}, const WebUser* user = nullptr,
                                    const std::string& number = {}, const std::function<bool()>& gone = {});
    // A page of the user's address book (their own entries and the shared
    // ones), or why not (`error`).
    std::optional<BookPage> book(const WebUser& user, std::size_t offset, std::size_t limit, std::string& error);
    // An entry added (op "book_add") or removed ("book_remove", by name
    // and scope): why not, empty when done.
    std::optional<std::string> change_book(const WebUser& user, const std::string& op, const BookEntry& entry);

private:
    // With `gone`: asked every quarter second while the answer is awaited;
    // once true, kivod is told the request is abandoned, and none is the
    // answer.
    std::optional<nlohmann::json> call(nlohmann::json request, const std::function<bool()>& gone = {});
    bool send_line(const nlohmann::json& line);
    void read_loop();

    int fd_;
    std::function<void()> on_closed_;
    std::function<void(const nlohmann::json&)> on_push_;
    std::mutex write_mutex_;
    std::mutex mutex_;
    bool closed_ = false;
    std::int64_t next_id_ = 0;
    std::map<std::int64_t, std::promise<std::optional<nlohmann::json>>> pending_;
    std::thread reader_;
};

}  // namespace kivo
