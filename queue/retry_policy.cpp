/*
 * Turns a call's outcome, the job's counters and the policy into the job's next state, its due
 * time and a reason. A constant table holds one rule per outcome, and rule_for finds the rule.
 * decide_after_call checks in a fixed order: delivered and cancelled first, then the rule's
 * no-retry, then the tries bound, the dials bound and the kill time. outcome_counts_dial is a
 * separate call because the caller adds the call's dial to the counters before it asks for a
 * decision.
 */
#include "queue/retry_policy.h"

namespace kivo {

namespace {

// One row per outcome: how long to wait, which bound ends it, and the
// words for people.
struct RetryRule {
    CallOutcome outcome;
    // This is a pointer to one of RetryPolicy's wait fields, read as policy.*wait. The table stays
    // constant while each policy supplies its own seconds.
    int RetryPolicy::*wait;  // nullptr: no retry (or at once, see below)
    bool retry;              // another call may follow
    bool counts_dial;
    bool bounded_by_tries;  // MaxTries ends it (else MaxDials)
    const char* what;
};

constexpr RetryRule rules[] = {
    {.outcome = CallOutcome::delivered,
     .wait = nullptr,
     .retry = false,
     .counts_dial = true,
     .bounded_by_tries = false,
     .what = "delivered"},
    {.outcome = CallOutcome::busy,
     .wait = &RetryPolicy::retry_busy_s,
     .retry = true,
     .counts_dial = true,
     .bounded_by_tries = false,
     .what = "busy"},
    {.outcome = CallOutcome::no_answer,
     .wait = &RetryPolicy::retry_no_answer_s,
     .retry = true,
     .counts_dial = true,
     .bounded_by_tries = false,
     .what = "no answer"},
    {.outcome = CallOutcome::no_dial_tone,
     .wait = &RetryPolicy::retry_failed_s,
     .retry = true,
     .counts_dial = true,
     .bounded_by_tries = false,
     .what = "no dial tone"},
    {.outcome = CallOutcome::no_fax,
     .wait = nullptr,
     .retry = false,
     .counts_dial = true,
     .bounded_by_tries = false,
     .what = "no fax machine answered"},
    {.outcome = CallOutcome::refused,
     .wait = nullptr,
     .retry = false,
     .counts_dial = true,
     .bounded_by_tries = false,
     .what = "the number was refused"},
    {.outcome = CallOutcome::failed,
     .wait = &RetryPolicy::retry_failed_s,
     .retry = true,
     .counts_dial = true,
     .bounded_by_tries = true,
     .what = "the call broke off"},
    // Not the number's fault: neither counts, and the job is due again at
    // once, for another port (the port in trouble rests) or after kivod's
    // stop.
    {.outcome = CallOutcome::port_trouble,
     .wait = nullptr,
     .retry = true,
     .counts_dial = false,
     .bounded_by_tries = false,
     .what = "the port failed"},
    {.outcome = CallOutcome::interrupted,
     .wait = nullptr,
     .retry = true,
     .counts_dial = false,
     .bounded_by_tries = false,
     .what = "interrupted"},
    {.outcome = CallOutcome::cancelled,
     .wait = nullptr,
     .retry = false,
     .counts_dial = true,
     .bounded_by_tries = false,
     .what = "cancelled"},
};

// An outcome with no row, such as a value cast from outside the enum, is treated as a broken-off
// call.
const RetryRule& rule_for(CallOutcome outcome) {
    for (const RetryRule& r : rules)
        if (r.outcome == outcome) return r;
    for (const RetryRule& r : rules)
        if (r.outcome == CallOutcome::failed) return r;
    return rules[0];
}

}  // namespace

bool outcome_counts_dial(CallOutcome outcome) { return rule_for(outcome).counts_dial; }

RetryDecision decide_after_call(const RetryPolicy& policy, const CallCount& count, CallOutcome outcome,
                                std::int64_t now) {
    const RetryRule& rule = rule_for(outcome);
    RetryDecision d;
    d.reason = rule.what;
    if (outcome == CallOutcome::delivered) {
        d.state = JobState::done;
        return d;
    }
    if (outcome == CallOutcome::cancelled) {
        d.state = JobState::cancelled;
        return d;
    }
    if (!rule.retry) {
        d.state = JobState::failed;
        return d;
    }
    // Only a broken-off call checks tries, because busy and unanswered calls never reached a fax
    // machine. Example: with the default policy, a third try that breaks off (tries 3 >= 3) fails
    // the job with reason "the call broke off, 3 tries".
    if (rule.bounded_by_tries && count.tries >= policy.max_tries) {
        d.state = JobState::failed;
        d.reason += ", " + std::to_string(count.tries) + " tries";
        return d;
    }
    // Port trouble and interrupted calls skip this bound because they count no dial. Example: a
    // busy call at dials 12 against the default 12 fails the job.
    if (rule.counts_dial && count.dials >= policy.max_dials) {
        d.state = JobState::failed;
        d.reason += ", " + std::to_string(count.dials) + " dials";
        return d;
    }
    // Example: a busy call at now = 1000 with the default 180 s gives next_try 1180 and state
    // waiting. Port trouble has no wait, so its next_try is now and the job is queued again.
    d.next_try = now + (rule.wait != nullptr ? policy.*rule.wait : 0);
    // A kill time of 0 means none. A retry that would fall due after the kill time is not
    // scheduled; the job fails at once.
    if (count.kill_time != 0 && d.next_try > count.kill_time) {
        d.state = JobState::failed;
        d.reason += ", kill time reached";
        return d;
    }
    d.state = rule.wait == nullptr ? JobState::queued : JobState::waiting;
    return d;
}

}  // namespace kivo
