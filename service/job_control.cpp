/*
 * Validates scheduling options and turns them into new-job fields or into a change set for an
 * existing job. Requests::alter checks the job's state, builds the changes and hands them to the
 * queue. Requests::resend reserves a new id, links or copies the old job's pages into the new
 * folder, then submits. Each failure undoes the reservation or the folder.
 */
#include "service/job_control.h"

#include <algorithm>
#include <filesystem>

#include "send/command_line.h"
#include "service/log_line.h"
#include "service/page_resolution.h"
#include "service/requests.h"
#include "service/send_child.h"
#include "service/service_clock.h"
#include "service/state_layout.h"

namespace kivo {

std::string schedule_refusal(const JobSchedule& s, std::int64_t now) {
    // Checks run in order and the first failure's message is returned. An empty string means
    // acceptable. A priority of 0 means unset.
    if (s.at > now + max_schedule_ahead_seconds) return "the time to send is more than a year ahead";
    if (s.priority != 0 && (s.priority < min_priority || s.priority > max_priority))
        return "the priority is not 1 to 9";
    if (s.tries < 0 || s.tries > max_job_tries) return "the tries are not 1 to " + std::to_string(max_job_tries);
    if (s.kill_time < 0 || s.at < 0) return "a time before 1970";
    // The kill time must be later than both now and the send time: with now 1000 and at 5000, a
    // kill time of 4000 is refused.
    if (s.kill_time != 0 && s.kill_time <= std::max(now, s.at)) return "the kill time is not after the time to send";
    if (s.kill_time > now + 2 * max_schedule_ahead_seconds) return "the kill time is more than two years ahead";
    return "";
}

void apply_schedule(const JobSchedule& s, std::int64_t now, NewJob& job) {
    // A send time in the past, or 0, means now.
    job.send_at = std::max(s.at, now);
    job.priority = s.priority != 0 ? s.priority : default_priority;
    job.max_tries = s.tries;
    job.kill_time = s.kill_time;
}

JobChanges alter_changes(const Job& job, const JobSchedule& s, const std::string& number, std::int64_t now,
                         std::string& error) {
    JobChanges c;
    error = schedule_refusal(s, now);
    if (!error.empty()) return c;
    if (!number.empty() && !dialable(number)) {
        error = bad_number_message();
        return c;
    }
    // Fields left at 0 (or an empty number) stay unchanged; a past send time becomes now.
    if (s.at != 0) c.next_try = std::max(s.at, now);
    if (s.priority != 0) c.priority = s.priority;
    if (s.tries != 0) c.max_tries = s.tries;
    if (s.kill_time != 0) c.kill_time = s.kill_time;
    if (!number.empty()) c.number = number;
    if (c.empty()) {
        error = "nothing to change";
        return c;
    }
    // The due time is the new next try if given, else the job's current one.
    const std::int64_t due = c.next_try.value_or(job.next_try);
    if (c.kill_time && *c.kill_time <= due) {
        error = "the kill time is not after the time to send";
    } else if (!c.kill_time && c.next_try && job.kill_time != 0 && job.kill_time <= due) {
        c.kill_time = due + default_kill_after_seconds;
    }
    return c;
}

bool copy_job_pages(const std::string& from, const std::string& to, int pages, bool fine, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Removes anything left at the target by an earlier failed attempt so stale pages cannot mix
    // in.
    fs::remove_all(to, ec);
    bool ok = fs::create_directories(to, ec) && write_page_resolution(to, fine);
    for (int n = 1; ok && n <= pages; ++n) {
        const std::string source = from + "/" + job_page_name(n), target = to + "/" + job_page_name(n);
        // A page is kivod's own file and never changed once made: a link
        // shares it, a copy where the folders are on other file systems.
        if (!fs::is_regular_file(fs::symlink_status(source, ec))) {
            error = "its page " + std::to_string(n) + " is gone";
            ok = false;
            break;
        }
        // The link fails across file systems, with ec set, and the page is then copied instead.
        fs::create_hard_link(source, target, ec);
        if (ec) ok = fs::copy_file(source, target, ec);
    }
    if (ok) return true;
    // Adds the last filesystem error, if any, to the reason.
    if (error.empty()) error = "its pages can not be copied" + (ec ? ": " + ec.message() : std::string());
    fs::remove_all(to, ec);
    return false;
}

std::string Requests::alter(const Peer& asker, std::int64_t id, const JobSchedule& schedule,
                            const std::string& number) {
    const std::string name = "job " + std::to_string(id);
    const std::optional<Job> job = visible(asker, id);
    if (!job) return "no " + name;
    if (job_state_final(job->state)) return name + " has already ended";
    // A job can start a call after this check, so queue_.alter's in_call result is mapped to the
    // same message.
    if (job->state == JobState::sending) return name + " is in a call now and can not be changed";
    std::string error;
    const JobChanges changes = alter_changes(*job, schedule, number, now_seconds(), error);
    if (!error.empty()) return error;
    switch (queue_.alter(id, changes)) {
    case AlterResult::altered: break;
    case AlterResult::in_call: return name + " is in a call now and can not be changed";
    case AlterResult::ended: return name + " has already ended";
    case AlterResult::not_found: return "no " + name;
    }
    if (on_jobs_changed) on_jobs_changed();
    say("kivod: job %lld changed", static_cast<long long>(id));
    return "";
}

std::int64_t Requests::resend(const Peer& asker, std::int64_t id, const std::string& number, std::string& error) {
    const std::string name = "job " + std::to_string(id);
    const std::optional<Job> old = visible(asker, id);
    if (!old) {
        error = "no " + name;
        return 0;
    }
    if (!job_state_final(old->state)) {
        error = name + " has not ended; only an ended job is sent again";
        return 0;
    }
    NewJob j;
    // An empty number reuses the old job's number; either way it must be dialable.
    j.number = number.empty() ? old->number : number;
    if (!dialable(j.number)) {
        error = bad_number_message();
        return 0;
    }
    // The new job is the old one's owner's, as its pages, command and
    // report address are.
    j.owner = old->owner;
    j.pages = old->pages;
    j.notify = old->notify;
    j.report_to = old->report_to;
    j.fine = old->fine;
    j.one_dimensional_only = old->one_dimensional_only;
    j.priority = old->priority;
    j.max_tries = old->max_tries;
    const std::int64_t now = now_seconds();
    // The kill time is counted from now, not taken from the old job.
    j.kill_time = now + default_kill_after_seconds;
    // The id is reserved first so the new job folder has its name before the pages are copied into
    // it.
    const std::int64_t new_id = queue_.reserve(j.owner, now);
    const std::string folder = job_folder(settings_.state, new_id);
    std::string why;
    if (!copy_job_pages(job_folder(settings_.state, id), folder, j.pages, j.fine, why)) {
        // A reservation the store can not drop now is dropped at the next start.
        try {
            // A failure to discard is ignored so that the copy error reaches the caller.
            queue_.discard(new_id);
        } catch (const StoreError&) {}
        error = name + " can not be sent again: " + why;
        return 0;
    }
    try {
        queue_.submit(new_id, j, now);
    } catch (const StoreError&) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        // The copied folder is removed before the store error is passed on to the caller.
        throw;
    }
    if (on_jobs_changed) on_jobs_changed();
    say("kivod: job %lld queued: job %lld sent again, %d page%s to %s", static_cast<long long>(new_id),
        static_cast<long long>(id), j.pages, j.pages == 1 ? "" : "s", printable(j.number).c_str());
    return new_id;
}

}  // namespace kivo
