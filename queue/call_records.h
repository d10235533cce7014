// The reports of calls on their way into the job store. Each report (the
// call connected, page N confirmed, the attempt's end) is applied in the
// order it came; one the store refuses (its lock held, a full disk) is
// kept with every later report of any call, and applied again by
// apply_waiting() once the store takes writes. Nothing is dropped while
// the process lives, and nothing of a call is applied before what came
// earlier: the attempt's end never lands before a confirmed page, so a job
// stays "sending" in the store, and nobody claims it to send a confirmed
// page again, until its pages are written.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "queue/queue.h"

namespace kivo {

class CallRecords {
public:
    // `ended` is told each attempt whose end the store took, with the job
    // as it is then. `refused` is told each refusal (StoreError), `taken`
    // each report the store took (see StoreAlarm).
    CallRecords(Queue& queue, std::function<void(const Job&)> ended,
                std::function<void(const StoreError&)> refused = nullptr, std::function<void()> taken = nullptr);

    void connected(std::int64_t job, int attempt);
    void page(std::int64_t job, int attempt, int page);
    void trained(std::int64_t job, int attempt, const std::string& remote, int rate, bool ecm);
    void finish(std::int64_t job, int attempt, CallOutcome outcome, const std::string& reason,
                const RetryPolicy& policy, std::int64_t now);

    // Applies what waits, in order, up to the first report the store
    // refuses again. True when nothing waits.
    bool apply_waiting();
    // Reports the store has not taken yet (of all calls, or of `job`).
    std::size_t waiting() const { return waiting_.size(); }
    bool waiting_for(std::int64_t job) const;

private:
    struct Report {
        enum class Kind { connected, page, end, trained } kind;
        std::int64_t job;
        int attempt;
        int page = 0;
        CallOutcome outcome = CallOutcome::failed;
        std::string reason{};
        RetryPolicy policy{};
        std::int64_t now = 0;
        std::string remote{};  // trained: the far end, its rate and ECM
        int rate = 0;
        bool ecm = false;
    };
    void add(Report r);
    std::optional<Job> apply(const Report& r);  // the job after its end

    Queue& queue_;
    std::function<void(const Job&)> ended_;
    std::function<void(const StoreError&)> refused_;
    std::function<void()> taken_;
    std::deque<Report> waiting_;
};

}  // namespace kivo
