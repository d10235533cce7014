// What a job does after a call: the retry policy as data. Each failure
// class waits its own time before the next call; tries (calls that reached
// a fax machine) and dials (calls placed) are bounded; a job is given up
// at its kill time.
#pragma once

#include <cstdint>
#include <string>

#include "queue/job.h"

namespace kivo {

struct RetryPolicy {
    int retry_busy_s = 180;
    int retry_no_answer_s = 300;
    int retry_failed_s = 60;
    int max_tries = 3;
    int max_dials = 12;
};

// The job's counters after the call was counted (its dial, its try).
struct CallCount {
    int tries = 0;
    int dials = 0;
    std::int64_t kill_time = 0;
};

struct RetryDecision {
    JobState state = JobState::failed;
    std::int64_t next_try = 0;  // when state is queued or waiting
    std::string reason;
};

// Whether a call with this outcome counts as a dial (it was placed).
bool outcome_counts_dial(CallOutcome outcome);

// What follows a call that ended with `outcome` at `now`.
RetryDecision decide_after_call(const RetryPolicy& policy, const CallCount& count, CallOutcome outcome,
                                std::int64_t now);

}  // namespace kivo
