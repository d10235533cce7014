/*
 * Keeps call reports in a deque and writes them to the Queue strictly in the order they arrived.
 * add() appends a report and drains the deque only when it was empty before. apply_waiting()
 * applies the front report and removes it only once the store has taken it, stopping at the first
 * StoreError. The optional callbacks are told, in turn, the job after each written end, each
 * refusal and each report taken.
 */
#include "queue/call_records.h"

#include <algorithm>
#include <utility>

namespace kivo {

CallRecords::CallRecords(Queue& queue, std::function<void(const Job&)> ended,
                         std::function<void(const StoreError&)> refused, std::function<void()> taken)
    : queue_(queue), ended_(std::move(ended)), refused_(std::move(refused)), taken_(std::move(taken)) {}

void CallRecords::connected(std::int64_t job, int attempt) { add(Report{Report::Kind::connected, job, attempt}); }

void CallRecords::page(std::int64_t job, int attempt, int page) {
    Report r{Report::Kind::page, job, attempt};
    r.page = page;
    add(std::move(r));
}

void CallRecords::trained(std::int64_t job, int attempt, const std::string& remote, int rate, bool ecm) {
    Report r{Report::Kind::trained, job, attempt};
    r.remote = remote;
    r.rate = rate;
    r.ecm = ecm;
    add(std::move(r));
}

void CallRecords::finish(std::int64_t job, int attempt, CallOutcome outcome, const std::string& reason,
                         const RetryPolicy& policy, std::int64_t now) {
    Report r{Report::Kind::end, job, attempt};
    r.outcome = outcome;
    r.reason = reason;
    r.policy = policy;
    r.now = now;
    add(std::move(r));
}

void CallRecords::add(Report r) {
    waiting_.push_back(std::move(r));
    // Behind a report still waiting, a new one waits too: order is kept.
    if (waiting_.size() == 1) apply_waiting();
}

bool CallRecords::apply_waiting() {
    while (!waiting_.empty()) {
        std::optional<Job> ended;
        try {
            ended = apply(waiting_.front());
        } catch (const StoreError& e) {
            if (refused_) refused_(e);
            // The refused report stays at the front, so the next call tries it first and later
            // reports keep their order.
            return false;
        }
        // Removed only after the store took the report and before ended_ runs, so a throw from
        // ended_ cannot cause the report to be written twice.
        waiting_.pop_front();
        if (taken_) taken_();
        // What the end sets off (a report read from the store) may be
        // refused in turn; the end itself is written.
        try {
            // ended holds a job only for end reports; the other kinds leave it empty.
            if (ended && ended_) ended_(*ended);
        } catch (const StoreError& e) {
            if (refused_) refused_(e);
        }
    }
    return true;
}

std::optional<Job> CallRecords::apply(const Report& r) {
    switch (r.kind) {
    case Report::Kind::connected: queue_.record_connected(r.job, r.attempt); break;
    case Report::Kind::page: queue_.record_page(r.job, r.attempt, r.page); break;
    case Report::Kind::trained: queue_.record_training(r.job, r.attempt, r.remote, r.rate, r.ecm); break;
    // Only an end yields a job; the other kinds fall through to nullopt.
    case Report::Kind::end: return queue_.finish_attempt(r.job, r.attempt, r.outcome, r.reason, r.policy, r.now);
    }
    return std::nullopt;
}

bool CallRecords::waiting_for(std::int64_t job) const {
    // A linear scan over every waiting report, of any call.
    return std::any_of(waiting_.begin(), waiting_.end(), [job](const Report& r) { return r.job == job; });
}

}  // namespace kivo
