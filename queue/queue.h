// The job store as the fax service uses it. kivod is its only writer; each
// call changes it in one transaction. Nothing here knows how it is stored:
// SqliteQueue keeps it in one file, and a store on a shared database server
// would implement the same calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "queue/job.h"
#include "queue/job_changes.h"
#include "queue/retry_policy.h"

namespace kivo {

enum class CancelResult {
    cancelled,  // it was waiting: it is cancelled now
    in_call,    // a call is under way: the caller ends it, the attempt's end cancels the job
    ended,      // it had already ended
    not_found,
};

enum class RetryResult {
    queued,     // it had failed or was cancelled: queued again, due at once
    not_ended,  // it is still queued, waiting or in a call
    delivered,  // it was done: nothing to send again
    not_found,
};

enum class RemoveResult {
    removed,    // it had ended: its row and its calls are gone
    not_ended,  // it is still queued, waiting or in a call
    not_found,
};

// A store that can not be opened, or a change it could not make (its write
// lock held by another program, a full disk, a read-only file, an I/O
// error). The change is not made and the store stays usable: the caller
// may make it again later. what() is one line. temporary(): the same
// change will likely succeed later without anyone mending the store (a
// lock held, a disk full); otherwise the store's files need a person.
class StoreError : public std::runtime_error {
public:
    StoreError(const std::string& what, bool temporary) : std::runtime_error(what), temporary_(temporary) {}
    bool temporary() const { return temporary_; }

private:
    bool temporary_;
};

// Every call of class Queue below may throw StoreError.
// A page of a list of jobs: `limit` jobs from the `offset`th on, newest
// first, of `owner`'s (none: everyone's) whose number, name, state,
// reason, submission time (local, 2026-12-14T09:30:00) or job number hold
// `search`, ASCII letters in any case (empty: every job). Reservations
// are left out.
struct JobQuery {
    std::optional<std::uint32_t> owner;
    std::size_t offset = 0;
    std::size_t limit = 50;
    std::string search;
};

struct JobPage {
    std::vector<Job> jobs;
    std::size_t total = 0;  // the jobs that match, on every page
    std::size_t live = 0;   // the owner's jobs queued, in a call or waiting, whatever the search
};

class Queue {
public:
    virtual ~Queue() = default;

    // A job number for a submission whose pages are being prepared; the job
    // is nobody's to see or send until submit().
    virtual std::int64_t reserve(std::uint32_t owner, std::int64_t now) = 0;
    // The prepared job joins the queue, due at once or at its send_at. Its submission id, if
    // any, is kept with it in the same change.
    virtual void submit(std::int64_t id, const NewJob& job, std::int64_t now) = 0;
    // The job `owner` submitted under `submission` (a client's id), if any.
    virtual std::optional<Job> submitted_job(std::uint32_t owner, const std::string& submission) = 0;
    // A reserved job whose preparation failed: gone.
    virtual void discard(std::int64_t id) = 0;

    // The next due job (queued or waiting, next_try <= now, its number not
    // in a call on another port; the most urgent first, then the one due
    // longest), now sending, with a new attempt on
    // `port` starting at its first unconfirmed page.
    virtual std::optional<Job> claim(const std::string& port, std::int64_t now) = 0;
    // When the next job falls due (whatever the ports), if any waits.
    virtual std::optional<std::int64_t> next_due() = 0;
    // How many calls could start at `now` (due jobs to different numbers,
    // none of them in a call).
    virtual int due_count(std::int64_t now) = 0;
    // How many jobs are in each state (for monitoring); a state no job is
    // in is left out. By default counted from jobs().
    virtual std::vector<std::pair<JobState, std::int64_t>> state_counts();

    // The call reached a fax machine: one try counted.
    virtual void record_connected(std::int64_t job, int attempt) = 0;
    // The far end confirmed page `page` (of the whole job). A page is
    // counted once: the same report again, or one out of order, is ignored.
    virtual void record_page(std::int64_t job, int attempt, int page) = 0;
    // The call trained with the far end `remote` at `rate` bit/s, with
    // or without ECM; a later training (a fallback) replaces the rate.
    virtual void record_training(std::int64_t job, int attempt, const std::string& remote, int rate, bool ecm) = 0;
    // The call ended: the attempt closed and the job's next state chosen
    // by the policy. Returns the job as it is now.
    virtual Job finish_attempt(std::int64_t job, int attempt, CallOutcome outcome, const std::string& reason,
                               const RetryPolicy& policy, std::int64_t now) = 0;

    virtual CancelResult cancel(std::int64_t id, std::int64_t now) = 0;
    // A failed or cancelled job queued again, due at `now`, with its tries
    // and dials counted afresh and given up at `kill_time`; the pages the
    // far end confirmed stay confirmed.
    virtual RetryResult retry(std::int64_t id, std::int64_t now, std::int64_t kill_time) = 0;
    // A queued or waiting job changed as `changes` says; one in a call or
    // ended is left as it is.
    virtual AlterResult alter(std::int64_t id, const JobChanges& changes) = 0;

    // At start: calls that were under way when the last run ended (killed,
    // a power cut) are closed as interrupted and their jobs queued again;
    // reservations never submitted are dropped. Returns the dropped ids.
    virtual std::vector<std::int64_t> recover(std::int64_t now) = 0;

    virtual std::optional<Job> job(std::int64_t id) = 0;
    // Every job, or only `owner`'s, newest last; reservations left out.
    virtual std::vector<Job> jobs(std::optional<std::uint32_t> owner) = 0;
    // A page of the jobs as a list shows them (JobQuery), newest first.
    virtual JobPage job_page(const JobQuery& query) = 0;
    virtual std::vector<Attempt> attempts(std::int64_t job) = 0;
    // Jobs that ended before `before` (done, failed or cancelled then, and
    // not queued again since), oldest first, at most `limit` of them.
    virtual std::vector<std::int64_t> ended_before(std::int64_t before, int limit) = 0;
    // An ended job and its calls taken out of the store; a job that has not
    // ended is left as it is.
    virtual RemoveResult remove(std::int64_t id) = 0;
    // Jobs still waiting for a call when their kill time passed (no line
    // was free for them, or none is served), ended as failed; at most
    // `limit` of them, as they are now.
    virtual std::vector<Job> expire(std::int64_t now, int limit) = 0;
    // The earliest kill time of a job waiting for a call, if any.
    virtual std::optional<std::int64_t> next_kill_time() = 0;
};

}  // namespace kivo
