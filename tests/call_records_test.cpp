// A call's reports while the store refuses writes: kept in order, applied
// once it takes them, the attempt's end told once; the job is not claimed
// again meanwhile, so a confirmed page is never sent twice. And the log's
// one line per change of the store's state.
#include "queue/call_records.h"
#include "queue/sqlite_queue.h"
#include "queue/store_alarm.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kivo {
namespace {

constexpr std::int64_t t0 = 1'800'000'000;
const RetryPolicy policy{180, 300, 60, 3, 5};

// A store whose writes fail while `refuse` is set, as a full disk makes them.
class RefusingQueue : public Queue {
public:
    explicit RefusingQueue(const std::string& path) : store(path) {}
    bool refuse = false;
    SqliteQueue store;

    std::int64_t reserve(std::uint32_t owner, std::int64_t now) override { return store.reserve(owner, now); }
    void submit(std::int64_t id, const NewJob& job, std::int64_t now) override { store.submit(id, job, now); }
    std::optional<Job> submitted_job(std::uint32_t owner, const std::string& submission) override {
        return store.submitted_job(owner, submission);
    }
    void discard(std::int64_t id) override { store.discard(id); }
    std::optional<Job> claim(const std::string& port, std::int64_t now) override {
        check();
        return store.claim(port, now);
    }
    std::optional<std::int64_t> next_due() override { return store.next_due(); }
    int due_count(std::int64_t now) override { return store.due_count(now); }
    void record_connected(std::int64_t job, int attempt) override {
        check();
        store.record_connected(job, attempt);
    }
    void record_page(std::int64_t job, int attempt, int page) override {
        check();
        store.record_page(job, attempt, page);
    }
    void record_training(std::int64_t job, int attempt, const std::string& remote, int rate, bool ecm) override {
        check();
        store.record_training(job, attempt, remote, rate, ecm);
    }
    Job finish_attempt(std::int64_t job, int attempt, CallOutcome outcome, const std::string& reason,
                       const RetryPolicy& p, std::int64_t now) override {
        check();
        return store.finish_attempt(job, attempt, outcome, reason, p, now);
    }
    CancelResult cancel(std::int64_t id, std::int64_t now) override { return store.cancel(id, now); }
    RetryResult retry(std::int64_t id, std::int64_t now, std::int64_t kill) override {
        return store.retry(id, now, kill);
    }
    AlterResult alter(std::int64_t id, const JobChanges& changes) override { return store.alter(id, changes); }
    std::vector<std::int64_t> recover(std::int64_t now) override { return store.recover(now); }
    std::optional<Job> job(std::int64_t id) override { return store.job(id); }
    std::vector<Job> jobs(std::optional<std::uint32_t> owner) override { return store.jobs(owner); }
    JobPage job_page(const JobQuery& query) override { return store.job_page(query); }
    std::vector<Attempt> attempts(std::int64_t job) override { return store.attempts(job); }
    std::vector<std::int64_t> ended_before(std::int64_t before, int limit) override {
        return store.ended_before(before, limit);
    }
    RemoveResult remove(std::int64_t id) override { return store.remove(id); }
    std::vector<Job> expire(std::int64_t now, int limit) override { return store.expire(now, limit); }
    std::optional<std::int64_t> next_kill_time() override { return store.next_kill_time(); }

private:
    void check() const {
        if (refuse) throw StoreError("queue: the disk is full", true);
    }
};

TEST(CallRecords, ReportsRefusedByTheStoreAreAppliedInOrderLaterAndThePageIsNotSentTwice) {
    test::TempDir dir;
    RefusingQueue q(dir.path() + "queue.db");
    NewJob nj;
    nj.number = "5551234";
    nj.pages = 3;
    const std::int64_t id = q.reserve(1000, t0);
    q.submit(id, nj, t0);
    ASSERT_TRUE(q.claim("/dev/ttyS0", t0));

    std::vector<Job> ended;
    std::vector<std::string> lines;
    StoreAlarm alarm([&](const std::string& line) { lines.push_back(line); });
    CallRecords records(
        q, [&](const Job& j) { ended.push_back(j); }, [&](const StoreError& e) { alarm.refused(e.what()); },
        [&] { alarm.taken(); });

    records.connected(id, 1);
    records.page(id, 1, 1);
    q.refuse = true;
    records.page(id, 1, 2);  // the far end confirmed it; the store refuses
    q.refuse = false;
    records.page(id, 1, 3);  // behind a waiting report: waits too, in order
    q.refuse = true;
    records.finish(id, 1, CallOutcome::failed, "cut off", policy, t0 + 10);
    EXPECT_EQ(records.waiting(), 3u);
    EXPECT_TRUE(records.waiting_for(id));
    EXPECT_FALSE(records.apply_waiting());
    EXPECT_TRUE(ended.empty());
    // Not written, so still the call's: nobody claims it meanwhile.
    q.refuse = false;
    EXPECT_EQ(q.job(id)->state, JobState::sending);
    EXPECT_FALSE(q.claim("/dev/ttyS1", t0 + 1000));

    EXPECT_TRUE(records.apply_waiting());
    EXPECT_EQ(records.waiting(), 0u);
    ASSERT_EQ(ended.size(), 1u);
    // Every page confirmed: delivered, whatever the end of the call said.
    EXPECT_EQ(ended[0].state, JobState::done);
    EXPECT_EQ(q.job(id)->pages_confirmed, 3);
    EXPECT_EQ(q.job(id)->tries, 1);
    EXPECT_TRUE(records.apply_waiting());
    EXPECT_EQ(ended.size(), 1u);
    EXPECT_EQ(lines, (std::vector<std::string>{"the store can not be written: queue: the disk is full",
                                               "the store takes writes again"}));
}

TEST(CallRecords, ACallCutWhileTheStoreRefusesGoesOnFromItsLastConfirmedPage) {
    test::TempDir dir;
    RefusingQueue q(dir.path() + "queue.db");
    NewJob nj;
    nj.number = "5551234";
    nj.pages = 4;
    const std::int64_t id = q.reserve(1000, t0);
    q.submit(id, nj, t0);
    ASSERT_TRUE(q.claim("/dev/ttyS0", t0));
    CallRecords records(q, [](const Job&) {});
    q.refuse = true;
    records.connected(id, 1);
    records.page(id, 1, 1);
    records.page(id, 1, 2);
    records.finish(id, 1, CallOutcome::failed, "cut off", policy, t0 + 10);
    q.refuse = false;
    ASSERT_TRUE(records.apply_waiting());
    const std::optional<Job> again = q.claim("/dev/ttyS0", t0 + 100);
    ASSERT_TRUE(again);
    EXPECT_EQ(q.attempts(id).back().first_page, 3);
}

TEST(StoreAlarm, SaysOnceWhenTheStoreRefusesAndOnceWhenItTakesWritesAgain) {
    std::vector<std::string> lines;
    StoreAlarm alarm([&](const std::string& line) { lines.push_back(line); });
    alarm.taken();
    alarm.refused("disk full");
    alarm.refused("disk full");
    alarm.refused("lock held");
    EXPECT_TRUE(alarm.refusing());
    alarm.taken();
    alarm.taken();
    alarm.refused("lock held");
    EXPECT_EQ(lines,
              (std::vector<std::string>{"the store can not be written: disk full", "the store takes writes again",
                                        "the store can not be written: lock held"}));
}

}  // namespace
}  // namespace kivo
