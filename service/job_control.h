// Control of jobs after their submission, and the schedule a submission
// asks for: the checks of a time to send, a priority, a bound on tries and
// a kill time against kivod's clock; a job's prepared pages given to a new
// job that sends them again.
#pragma once

#include <cstdint>
#include <string>

#include "queue/job.h"
#include "queue/job_changes.h"
#include "service/messages.h"

namespace kivo {

// A job is given up a day after it falls due unless its kill time says
// otherwise; a time to send is at most a year ahead.
inline constexpr std::int64_t default_kill_after_seconds = 24 * 60 * 60;
inline constexpr std::int64_t max_schedule_ahead_seconds = 366 * 24 * 60 * 60;

// Why kivod refuses `schedule` at `now`, in one line; empty when it is
// taken. A time to send in the past means at once.
std::string schedule_refusal(const JobSchedule& schedule, std::int64_t now);

// The schedule asked for, into a new job (priority 5 and the policy's
// tries unless asked; a kill time of 0 is a day after it falls due, told
// when its pages are made).
void apply_schedule(const JobSchedule& schedule, std::int64_t now, NewJob& job);

// The changes an alter asks of `job` at `now`: a time to send that passed
// is now; a job moved past its kill time without a new one gets the
// default day after its new time. Empty `error` when they are taken.
JobChanges alter_changes(const Job& job, const JobSchedule& schedule, const std::string& number, std::int64_t now,
                         std::string& error);

// Pages p001.. of folder `from`, `pages` of them, into the new folder
// `to` (hard links where the file system allows, copies else), with the
// pages' resolution. False with `error` when a page is missing or cannot
// be written; `to` is then removed.
bool copy_job_pages(const std::string& from, const std::string& to, int pages, bool fine, std::string& error);

}  // namespace kivo
