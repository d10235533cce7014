// The job store and the retry policy: the life of a job through claims,
// confirmed pages and retries on a fake clock; one number never called
// twice at once; cancelling; and what a crash leaves (a call cut off, a
// transaction never committed, a submission never finished); a store that
// refuses writes (its lock held, read-only files, a full disk) and takes
// them again.
#include "queue/retry_policy.h"
#include "queue/sqlite_queue.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace kivo {
namespace {

constexpr std::int64_t t0 = 1'800'000'000;  // the fake clock's start
// Busy waits 180 s, no answer 300 s and a broken call 60 s; MaxTries is 3 and MaxDials is 5, as
// the cases below show.
const RetryPolicy policy{180, 300, 60, 3, 5};

// Going by the cases, CallCount holds the tries, the dials and the kill time, counted with the
// call just ended. Each case gives the state after that call and the wait until the next try.
TEST(RetryPolicy, EachFailureClassWaitsItsTimeWithinItsBounds) {
    struct Case {
        const char* what;
        CallOutcome outcome;
        CallCount count;
        JobState state;
        std::int64_t wait;  // after t0, when a retry follows
    };
    const Case cases[] = {
        {"delivered", CallOutcome::delivered, {1, 1, 0}, JobState::done, 0},
        {"busy waits RetryBusy", CallOutcome::busy, {0, 1, 0}, JobState::waiting, 180},
        {"no answer waits RetryNoAnswer", CallOutcome::no_answer, {0, 2, 0}, JobState::waiting, 300},
        {"a broken call waits RetryFailed", CallOutcome::failed, {1, 1, 0}, JobState::waiting, 60},
        {"no dial tone waits RetryFailed", CallOutcome::no_dial_tone, {0, 1, 0}, JobState::waiting, 60},
        {"no fax machine: one try only", CallOutcome::no_fax, {1, 1, 0}, JobState::failed, 0},
        {"a number refused for good: ended at once", CallOutcome::refused, {0, 1, 0}, JobState::failed, 0},
        {"the last of MaxDials busy calls", CallOutcome::busy, {0, 5, 0}, JobState::failed, 0},
        {"the last of MaxDials unanswered", CallOutcome::no_answer, {0, 5, 0}, JobState::failed, 0},
        {"the last of MaxTries broken calls", CallOutcome::failed, {3, 3, 0}, JobState::failed, 0},
        {"MaxDials bounds broken calls too", CallOutcome::failed, {1, 5, 0}, JobState::failed, 0},
        {"a port in trouble: due again at once, for another port",
         CallOutcome::port_trouble,
         {3, 5, 0},
         JobState::queued,
         0},
        {"kivod stopped: due again at once", CallOutcome::interrupted, {3, 5, 0}, JobState::queued, 0},
        {"the retry would come after the kill time", CallOutcome::busy, {0, 1, t0 + 100}, JobState::failed, 0},
        {"the retry comes before the kill time", CallOutcome::busy, {0, 1, t0 + 180}, JobState::waiting, 180},
        {"cancelled in the call", CallOutcome::cancelled, {0, 1, 0}, JobState::cancelled, 0},
    };
    // next_try is checked only for states that lead to another call. Every decision must carry a
    // reason, even for delivery.
    for (const Case& c : cases) {
        const RetryDecision d = decide_after_call(policy, c.count, c.outcome, t0);
        EXPECT_EQ(d.state, c.state) << c.what;
        if (d.state == JobState::waiting || d.state == JobState::queued) {
            EXPECT_EQ(d.next_try, t0 + c.wait) << c.what;
        }
        EXPECT_FALSE(d.reason.empty()) << c.what;
    }
}

// dir is declared before q, so it is built first; q's initializer calls path(), which reads dir.
class QueueTest : public ::testing::Test {
protected:
    std::string path() const { return dir.path() + "queue.db"; }
    // The old store is closed before the new one opens, so the reopen reads only what was
    // committed.
    void reopen() {
        q.reset();
        q = std::make_unique<SqliteQueue>(path());
    }
    // Reserve, then submit: a job is made in two steps, and a reservation alone is never listed or
    // claimed.
    std::int64_t submit(const std::string& number, int pages, std::uint32_t owner = 1000, std::int64_t now = t0,
                        const std::string& submission = "") {
        const std::int64_t id = q->reserve(owner, now);
        NewJob j;
        j.number = number;
        j.owner = owner;
        j.pages = pages;
        j.submission = submission;
        q->submit(id, j, now);
        return id;
    }

    test::TempDir dir;
    std::unique_ptr<SqliteQueue> q = std::make_unique<SqliteQueue>(path());
};

// Pages 1, 1 again and 3 leave one page confirmed, because page 3 does not follow page 1. The wait
// runs from the call's end: t0+30 plus the 60 s for a broken call gives t0+90. The second attempt
// starts at page 2. Confirming pages 2 and 3 makes the job done although that call's outcome is
// failed.
TEST_F(QueueTest, AJobIsRetriedFromItsFirstUnconfirmedPageUntilDelivered) {
    const std::int64_t id = submit("5551234", 3);
    EXPECT_EQ(q->next_due(), t0);
    std::optional<Job> j = q->claim("/dev/ttyS0", t0);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->id, id);
    EXPECT_EQ(j->state, JobState::sending);
    EXPECT_EQ(j->attempt, 1);
    EXPECT_FALSE(q->claim("/dev/ttyS1", t0)) << "one job, one call";
    q->record_connected(id, 1);
    q->record_page(id, 1, 1);
    q->record_page(id, 1, 1);  // the same report again
    q->record_page(id, 1, 3);  // out of order
    Job after = q->finish_attempt(id, 1, CallOutcome::failed, "line cut", policy, t0 + 30);
    EXPECT_EQ(after.state, JobState::waiting);
    EXPECT_EQ(after.pages_confirmed, 1);
    EXPECT_EQ(after.tries, 1);
    EXPECT_EQ(after.dials, 1);
    EXPECT_EQ(after.next_try, t0 + 90);
    EXPECT_EQ(q->next_due(), t0 + 90);
    EXPECT_FALSE(q->claim("/dev/ttyS0", t0 + 89)) << "not due yet";
    j = q->claim("/dev/ttyS1", t0 + 90);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->attempt, 2);
    q->record_page(id, 2, 2);
    q->record_page(id, 2, 3);
    after = q->finish_attempt(id, 2, CallOutcome::failed, "", policy, t0 + 120);
    EXPECT_EQ(after.state, JobState::done) << "every page confirmed is delivery";
    // A late report of an attempt that is over changes nothing.
    q->record_page(id, 1, 2);
    after = q->finish_attempt(id, 2, CallOutcome::busy, "", policy, t0 + 130);
    EXPECT_EQ(after.state, JobState::done);

    const std::vector<Attempt> attempts = q->attempts(id);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].first_page, 1);
    EXPECT_EQ(attempts[0].pages, 1);
    EXPECT_EQ(attempts[0].port, "/dev/ttyS0");
    EXPECT_EQ(attempts[0].outcome, CallOutcome::failed);
    EXPECT_EQ(attempts[0].reason, "line cut");
    EXPECT_EQ(attempts[1].first_page, 2);
    EXPECT_EQ(attempts[1].pages, 2);
    EXPECT_EQ(attempts[1].outcome, CallOutcome::delivered);
    EXPECT_FALSE(q->next_due());
}

// Each busy call uses a dial. The fifth, MaxDials, ends the job failed, and it is not claimed
// again, however late.
TEST_F(QueueTest, ABusyNumberIsGivenUpAfterMaxDials) {
    const std::int64_t id = submit("5551234", 1);
    std::int64_t now = t0;
    for (int dial = 1; dial <= policy.max_dials; ++dial) {
        const std::optional<Job> j = q->claim("/dev/ttyS0", now);
        ASSERT_TRUE(j) << "dial " << dial;
        const Job after = q->finish_attempt(id, j->attempt, CallOutcome::busy, "", policy, now);
        EXPECT_EQ(after.state, dial < policy.max_dials ? JobState::waiting : JobState::failed) << dial;
        now += policy.retry_busy_s;
    }
    EXPECT_EQ(q->job(id)->dials, policy.max_dials);
    EXPECT_FALSE(q->claim("/dev/ttyS0", now + 10000));
}

// Numbers are compared as written, so "555-1234" is a different number. due_count counts one job
// per number: a and c share one, so it is 2 at t0, and 1 once a is in a call.
TEST_F(QueueTest, OneNumberIsNeverInTwoCallsAtOnce) {
    const std::int64_t a = submit("5551234", 1);
    const std::int64_t b = submit("555-1234", 1);  // another way of writing it is another number
    const std::int64_t c = submit("5551234", 1);
    EXPECT_EQ(q->due_count(t0), 2);
    EXPECT_EQ(q->claim("/dev/ttyS0", t0)->id, a);
    EXPECT_EQ(q->due_count(t0), 1);
    EXPECT_EQ(q->claim("/dev/ttyS1", t0)->id, b);
    EXPECT_FALSE(q->claim("/dev/ttyS2", t0)) << "c waits for a's call to end";
    q->finish_attempt(a, 1, CallOutcome::delivered, "", policy, t0 + 5);
    EXPECT_EQ(q->claim("/dev/ttyS0", t0 + 5)->id, c);
}

// A waiting job is cancelled at once. A job in a call only gets a request (in_call), and its
// attempt's end then makes it cancelled instead of queuing it again after the interruption.
// Cancelling a job that has ended gives ended.
TEST_F(QueueTest, CancellingEndsAWaitingJobAtOnceAndAJobInACallAtItsEnd) {
    const std::int64_t waiting = submit("1", 1);
    const std::int64_t calling = submit("2", 2);
    ASSERT_EQ(q->claim("/dev/ttyS0", t0)->id, waiting);
    q->finish_attempt(waiting, 1, CallOutcome::busy, "", policy, t0);
    ASSERT_EQ(q->claim("/dev/ttyS0", t0)->id, calling);
    EXPECT_EQ(q->cancel(waiting, t0), CancelResult::cancelled);
    EXPECT_EQ(q->job(waiting)->state, JobState::cancelled);
    EXPECT_EQ(q->cancel(calling, t0), CancelResult::in_call);
    q->record_page(calling, 1, 1);
    EXPECT_EQ(q->finish_attempt(calling, 1, CallOutcome::interrupted, "", policy, t0).state, JobState::cancelled);
    EXPECT_EQ(q->cancel(calling, t0), CancelResult::ended);
    EXPECT_EQ(q->cancel(999, t0), CancelResult::not_found);
    EXPECT_FALSE(q->next_due());
}

// The failed job used all five dials with page 1 confirmed. A retry queues it at once with its
// dials reset, its confirmed pages kept and the new kill time.
TEST_F(QueueTest, RetryQueuesAFailedOrCancelledJobAgainWithItsConfirmedPages) {
    const std::int64_t failed = submit("1", 3);
    std::int64_t now = t0;
    for (int dial = 1; dial <= policy.max_dials; ++dial) {
        const std::optional<Job> j = q->claim("/dev/ttyS0", now);
        ASSERT_TRUE(j);
        if (dial == 1) q->record_page(failed, j->attempt, 1);
        q->finish_attempt(failed, j->attempt, CallOutcome::busy, "", policy, now);
        now += policy.retry_busy_s;
    }
    const std::int64_t cancelled = submit("2", 1, 1000, now);
    const std::int64_t waiting = submit("3", 1, 1000, now);
    ASSERT_EQ(q->job(failed)->state, JobState::failed);
    ASSERT_EQ(q->cancel(cancelled, now), CancelResult::cancelled);
    ASSERT_FALSE(job_state_final(q->job(waiting)->state));

    EXPECT_EQ(q->retry(failed, now, now + 86400), RetryResult::queued);
    Job j = *q->job(failed);
    EXPECT_EQ(j.state, JobState::queued);
    EXPECT_EQ(j.dials, 0) << "a retried job gets its dials afresh";
    EXPECT_EQ(j.pages_confirmed, 1);
    EXPECT_EQ(j.next_try, now);
    EXPECT_EQ(j.kill_time, now + 86400);
    EXPECT_EQ(q->retry(cancelled, now, now + 86400), RetryResult::queued);
    EXPECT_FALSE(q->job(cancelled)->cancel_requested);
    // Only failed or cancelled jobs can be retried; a job already queued again gives not_ended.
    EXPECT_EQ(q->retry(waiting, now, now), RetryResult::not_ended);
    EXPECT_EQ(q->retry(failed, now, now), RetryResult::not_ended);
    EXPECT_EQ(q->retry(999, now, now), RetryResult::not_found);
    // Claimed again from its first unconfirmed page; done cannot be retried.
    std::optional<Job> c;
    // The other due jobs are claimed and delivered until the retried one comes up, so the test
    // assumes no claim order.
    while ((c = q->claim("/dev/ttyS0", now)) && c->id != failed)
        q->finish_attempt(c->id, c->attempt, CallOutcome::delivered, "", policy, now);
    ASSERT_TRUE(c);
    EXPECT_EQ(q->attempts(failed).back().first_page, 2);
    q->record_page(failed, c->attempt, 2);
    q->record_page(failed, c->attempt, 3);
    EXPECT_EQ(q->finish_attempt(failed, c->attempt, CallOutcome::delivered, "", policy, now).state, JobState::done);
    // A done job is refused with delivered.
    EXPECT_EQ(q->retry(failed, now, now), RetryResult::delivered);
}

// A reservation is left out of job(), jobs() and claims until it is submitted; discard removes it.
TEST_F(QueueTest, ListsShowAnOwnerTheirJobsAndNoReservation) {
    submit("1", 1, 1000);
    submit("2", 1, 1001);
    const std::int64_t reserved = q->reserve(1000, t0);
    EXPECT_EQ(q->jobs(1000u).size(), 1u);
    EXPECT_EQ(q->jobs(std::nullopt).size(), 2u);
    EXPECT_FALSE(q->job(reserved));
    EXPECT_TRUE(q->claim("/dev/ttyS0", t0 + 1));
    EXPECT_TRUE(q->claim("/dev/ttyS1", t0 + 1));
    EXPECT_FALSE(q->claim("/dev/ttyS2", t0 + 1)) << "a reservation is never claimed";
    q->discard(reserved);
    EXPECT_FALSE(q->job(reserved));
}

// ids grow with each submission, so newest first means falling ids. total counts the jobs matching
// the search. live counts the owner's jobs not yet ended and ignores the search: 9 for 1000, with
// its cancelled job left out, and 10 over all owners. The reservation is never counted.
TEST_F(QueueTest, AListPageIsTheOwnersNewestFirstAndASearchTakesItsWordsLiterally) {
    // Ten of 1000's jobs (numbers 5550100 to 5550109), one of 1001's and a
    // reservation; 1000's fourth is to 5_5%, its eighth cancelled.
    std::vector<std::int64_t> ids;
    // The fourth job's number holds SQL LIKE's wildcard characters, so a search for it has to
    // match them literally.
    for (int i = 0; i < 10; ++i) ids.push_back(submit(i == 3 ? "5_5%" : "555010" + std::to_string(i), 1, 1000));
    submit("5550100", 1, 1001);
    q->reserve(1000, t0);
    ASSERT_EQ(q->cancel(ids[7], t0), CancelResult::cancelled);
    const auto page_ids = [](const JobPage& p) {
        std::vector<std::int64_t> out;
        for (const Job& j : p.jobs) out.push_back(j.id);
        return out;
    };
    const struct {
        std::optional<std::uint32_t> owner;
        std::size_t offset, limit;
        std::string search;
        std::vector<std::int64_t> want;
        std::size_t total, live;
    } cases[] = {
        {1000u, 0, 3, "", {ids[9], ids[8], ids[7]}, 10, 9},
        {1000u, 8, 50, "", {ids[1], ids[0]}, 10, 9},
        {1000u, 20, 50, "", {}, 10, 9},
        {1000u, 0, 50, "5_5%", {ids[3]}, 1, 9},   // % and _ are no wildcards
        {1000u, 0, 50, "555010", {ids[9], ids[8], ids[7], ids[6], ids[5], ids[4], ids[2], ids[1], ids[0]}, 9, 9},
        {1000u, 0, 50, "CANCEL", {ids[7]}, 1, 9},  // a state, any case
        {1000u, 0, 50, "'; DROP TABLE jobs; --", {}, 0, 9},
        {1001u, 0, 50, "", {ids[9] + 1}, 1, 1},
        {std::nullopt, 0, 2, "", {ids[9] + 1, ids[9]}, 11, 10},
    };
    for (const auto& c : cases) {
        const JobPage page = q->job_page(JobQuery{c.owner, c.offset, c.limit, c.search});
        EXPECT_EQ(page_ids(page), c.want) << c.search << " from " << c.offset;
        EXPECT_EQ(page.total, c.total) << c.search;
        EXPECT_EQ(page.live, c.live) << c.search;
    }
}

TEST_F(QueueTest, AfterACrashTheCallUnderWayIsQueuedAgainWithItsConfirmedPages) {
    const std::int64_t id = submit("5551234", 3);
    const std::int64_t lost = q->reserve(1000, t0);  // a submission never finished
    q->claim("/dev/ttyS0", t0);
    q->record_connected(id, 1);
    q->record_page(id, 1, 1);
    // A transaction that was under way when the process died: never
    // committed, so nothing of it is seen afterwards.
    const pid_t child = fork();
    // The child starts a write transaction and exits without committing or closing. The reopened
    // store must show none of its change: still sending, with one page confirmed.
    if (child == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path().c_str(), &db);
        sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE jobs SET pages_confirmed = 3, state = 'done'", nullptr, nullptr,
                     nullptr);
        _exit(9);  // as killed: no commit, no close
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    reopen();
    EXPECT_EQ(q->job(id)->state, JobState::sending);
    EXPECT_EQ(q->job(id)->pages_confirmed, 1);
    // recover drops reservations that were never submitted and returns their ids. It queues the
    // job that was in a call at the time given and marks that attempt interrupted; its tries stay
    // at 1.
    const std::vector<std::int64_t> dropped = q->recover(t0 + 50);
    EXPECT_EQ(dropped, std::vector<std::int64_t>{lost});
    const Job j = *q->job(id);
    EXPECT_EQ(j.state, JobState::queued);
    EXPECT_EQ(j.next_try, t0 + 50);
    EXPECT_EQ(j.pages_confirmed, 1);
    EXPECT_EQ(j.tries, 1);
    EXPECT_EQ(q->attempts(id).front().outcome, CallOutcome::interrupted);
    const std::optional<Job> again = q->claim("/dev/ttyS1", t0 + 50);
    ASSERT_TRUE(again);
    // The next claim starts at page 2, the first page not confirmed.
    EXPECT_EQ(q->attempts(id).back().first_page, 2);
}

// Commits in the store's WAL file: frames of its current generation (the
// header's salts) whose header gives the database's size after a commit.
int wal_commits(const std::string& db) {
    // Reads the store's -wal file, which is written next to the database.
    const std::vector<std::uint8_t> wal = test::read_file(db + "-wal");
    const auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(wal[at]) << 24 | static_cast<std::uint32_t>(wal[at + 1]) << 16 |
               static_cast<std::uint32_t>(wal[at + 2]) << 8 | wal[at + 3];
    };
    // Fewer than 32 bytes means no WAL header yet, and so no commits.
    if (wal.size() < 32) return 0;
    // Each frame is a 24-byte header followed by one page; the page size is in the WAL header at
    // offset 8.
    const std::size_t frame = 24 + be32(8);
    int commits = 0;
    for (std::size_t at = 32; at + frame <= wal.size(); at += frame) {
        // Frames whose salts differ from the header's are left over from an earlier generation of
        // the file, so counting stops there.
        if (be32(at + 8) != be32(16) || be32(at + 12) != be32(20)) break;
        // A nonzero database size in a frame header marks the last frame of a commit.
        if (be32(at + 4) != 0) ++commits;
    }
    return commits;
}

// The commits each change adds to the WAL. A claim that finds nothing and a page already recorded
// must write nothing.
TEST_F(QueueTest, ASubmissionIsTwoCommitsAndEachReportOfACallOne) {
    std::int64_t id = 0;
    const struct {
        const char* what;
        std::function<void()> change;
        int commits;
    } steps[] = {
        {"a submission", [&] { id = submit("5551234", 2); }, 2},
        {"a submission with the client's id", [&] { submit("5551234", 1, 1000, t0, std::string(32, 'a')); }, 2},
        {"a claim", [&] { q->claim("/dev/ttyS0", t0); }, 1},
        {"a claim that finds nothing", [&] { q->claim("/dev/ttyS1", t0); }, 0},
        {"the call connected", [&] { q->record_connected(id, 1); }, 1},
        {"a page confirmed", [&] { q->record_page(id, 1, 1); }, 1},
        {"the same page again", [&] { q->record_page(id, 1, 1); }, 0},
        {"the attempt's end", [&] { q->finish_attempt(id, 1, CallOutcome::failed, "", policy, t0 + 5); }, 1},
        {"a cancel", [&] { q->cancel(id, t0 + 6); }, 1},
    };
    for (const auto& step : steps) {
        const int before = wal_commits(path());
        step.change();
        EXPECT_EQ(wal_commits(path()) - before, step.commits) << step.what;
    }
}

// A client's submission id finds its job for that owner only, survives a
// reopen, and can not name two jobs of one owner.
TEST_F(QueueTest, ASubmissionIdNamesOneJobOfItsOwner) {
    // The same submission id may belong to two owners; submitted_job looks it up per owner.
    const std::string id_a(32, 'a'), id_b(32, 'b');
    const std::int64_t ann = submit("5551234", 1, 1000, t0, id_a);
    const std::int64_t bob = submit("5551234", 1, 1001, t0, id_a);
    submit("5551234", 1, 1000);  // none given: many jobs may have none
    submit("5551234", 1, 1000);
    const std::int64_t reserved = q->reserve(1000, t0);
    reopen();
    ASSERT_TRUE(q->submitted_job(1000, id_a));
    EXPECT_EQ(q->submitted_job(1000, id_a)->id, ann);
    EXPECT_EQ(q->submitted_job(1001, id_a)->id, bob);
    EXPECT_FALSE(q->submitted_job(1000, id_b));
    EXPECT_FALSE(q->submitted_job(1002, id_a));
    // An empty id finds nothing, though two of 1000's jobs were submitted with none.
    EXPECT_FALSE(q->submitted_job(1000, ""));
    NewJob again;
    again.number = "5551234";
    again.owner = 1000;
    again.pages = 1;
    again.submission = id_a;
    // Submitting the reservation with an id owner 1000 already used throws. The reservation stays
    // one, so 1000 lists only its three submitted jobs.
    EXPECT_THROW(q->submit(reserved, again, t0), StoreError);
    EXPECT_EQ(q->jobs(1000).size(), 3u) << "the refused one stays a reservation";
}

TEST_F(QueueTest, AStoreOfANewerSchemaIsRefused) {
    // The store is closed first, so that the test's own connection can write the version.
    q.reset();
    sqlite3* db = nullptr;
    sqlite3_open(path().c_str(), &db);
    // A version above the one this code knows must make the open fail with QueueError.
    sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_THROW(SqliteQueue{path()}, QueueError);
}

// A store of the first schema, as the first kivod left it, with one job
// waiting: opened, it gains the report address and keeps the job.
TEST_F(QueueTest, AStoreOfTheFirstSchemaIsMigratedWithItsJobsKept) {
    q.reset();
    std::remove(path().c_str());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    // The first schema has no report address, priority, proof or far-end columns, and one job
    // waits with page 1 confirmed and next_try at t0+60.
    const char* first_schema =
        "CREATE TABLE schema_version (version INTEGER NOT NULL);"
        "INSERT INTO schema_version VALUES (1);"
        "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, number TEXT NOT NULL DEFAULT '',"
        " owner INTEGER NOT NULL, state TEXT NOT NULL, pages INTEGER NOT NULL DEFAULT 0,"
        " pages_confirmed INTEGER NOT NULL DEFAULT 0, tries INTEGER NOT NULL DEFAULT 0,"
        " dials INTEGER NOT NULL DEFAULT 0, submitted INTEGER NOT NULL, next_try INTEGER NOT NULL DEFAULT 0,"
        " kill_time INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '', notify TEXT NOT NULL DEFAULT '',"
        " cancel_requested INTEGER NOT NULL DEFAULT 0, attempt INTEGER NOT NULL DEFAULT 0,"
        " fine INTEGER NOT NULL DEFAULT 0, one_d INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE attempts (job INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE, n INTEGER NOT NULL,"
        " start INTEGER NOT NULL, end INTEGER NOT NULL DEFAULT 0, port TEXT NOT NULL,"
        " first_page INTEGER NOT NULL, pages INTEGER NOT NULL DEFAULT 0, connected INTEGER NOT NULL DEFAULT 0,"
        " outcome TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', PRIMARY KEY (job, n));"
        "INSERT INTO jobs (number, owner, state, pages, pages_confirmed, submitted, next_try, fine)"
        " VALUES ('5551234', 1000, 'waiting', 3, 1, 1800000000, 1800000060, 1);";
    ASSERT_EQ(sqlite3_exec(db, first_schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    reopen();
    const std::optional<Job> old = q->job(1);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->number, "5551234");
    EXPECT_EQ(old->state, JobState::waiting);
    EXPECT_EQ(old->pages_confirmed, 1);
    EXPECT_TRUE(old->fine);
    // The migrated job gets an empty report address and the default priority.
    EXPECT_EQ(old->report_to, "");
    EXPECT_EQ(old->priority, default_priority);
    const std::int64_t id = q->reserve(1000, t0);
    NewJob j;
    j.number = "5550100";
    j.owner = 1000;
    j.pages = 1;
    j.report_to = "ann@example.org";
    j.submission = std::string(32, 'c');
    j.mail_proof = true;
    q->submit(id, j, t0);
    // The second open must find the new schema and leave the data as it is.
    reopen();  // opened again: already the new schema
    EXPECT_EQ(q->job(id)->report_to, "ann@example.org");
    EXPECT_TRUE(q->job(id)->mail_proof);
    EXPECT_FALSE(q->job(1)->mail_proof);
    EXPECT_EQ(q->submitted_job(1000, j.submission)->id, id);
    EXPECT_EQ(q->claim("/dev/ttyS0", t0 + 60)->id, id);
    EXPECT_EQ(q->claim("/dev/ttyS1", t0 + 60)->id, 1) << "the old job is sent too";
    // The old job's call keeps what it learnt of the far end.
    q->record_training(1, 1, "OLD STORE", 9600, true);
    EXPECT_EQ(q->attempts(1).at(0).remote, "OLD STORE");
    EXPECT_EQ(q->attempts(1).at(0).rate, 9600);

    q.reset();
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // After migration, the version table must hold exactly one row, with the current schema
    // version.
    sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), SqliteQueue::schema_version);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << "one version row";
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// Each fault is made in a child process of its own: a crash (SIGBUS from a
// mapped file) shows as one, and a mount or a dropped privilege stays
// there. A store with a job in a call (page 1 confirmed) meets the fault;
// then a change is refused with a StoreError, soon, and after the fault is
// mended the same store takes it, with nothing lost.
struct Fault {
    const char* what;
    // The fault's setup: whether it needs its own small disk, whether it must run unprivileged,
    // and whether the open store refuses the next change and, if so, as temporary. open_refusal
    // names what a new open's refusal must mention; make and mend bring the fault on and take it
    // away.
    bool own_disk;             // a small tmpfs of its own (needs root)
    bool unprivileged;         // file modes must count (run as nobody when root)
    bool refuses_writes;       // the open store refuses the next change
    bool temporary;            // ... as temporary
    const char* open_refusal;  // a new open is refused, naming this (nullptr: opens)
    std::function<void(const std::string&db)> make, mend;
};

// Writes 4 KiB blocks until a write fails. It reports true only when that failure was ENOSPC,
// meaning the disk is really full.
bool fill_disk(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {}
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
}

// Returns the child's exit status: 0 passed, 1 failed, 77 skipped.
int run_fault(const Fault& f, const std::string& dir) {
    std::string folder = dir;
    if (f.own_disk) {
        if (geteuid() != 0) return 77;
        folder = dir + "small/";
        mkdir(folder.c_str(), 0700);
        // A 1 MB tmpfs can be filled quickly and is unmounted at the end.
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    }
    // Root ignores file modes, so the folder is given to nobody while still root. setgid comes
    // before setuid, because once setuid drops root the group can no longer be changed.
    if (f.unprivileged && geteuid() == 0) {
        // The folder becomes nobody's, and so does this process.
        if (chown(folder.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 77;
    }
    const std::string db = folder + "queue.db";
    bool ok = true;
    // Logs each failed condition with the fault's name and keeps going, so one run reports every
    // failed condition.
    const auto check = [&](bool cond, const char* what) {
        if (!cond) std::fprintf(stderr, "%s: %s\n", f.what, what);
        ok = ok && cond;
    };
    {
        // The store stays open across the fault, inside this block; the block ends it before the
        // reopen below.
        SqliteQueue q(db);
        const std::int64_t id = q.reserve(1000, t0);
        NewJob nj;
        nj.number = "5551234";
        nj.owner = 1000;
        nj.pages = 3;
        q.submit(id, nj, t0);
        q.claim("/dev/ttyS0", t0);
        q.record_page(id, 1, 1);
        f.make(db);
        if (f.open_refusal != nullptr) {
            try {
                SqliteQueue again(db);
                check(false, "a second open was not refused");
            } catch (const StoreError& e) {
                check(std::string(e.what()).find(f.open_refusal) != std::string::npos, e.what());
            }
        }
        if (f.refuses_writes) {
            // The refusal must come within 2 s instead of waiting on the lock or the disk. Its
            // temporary flag must match the fault, and the refused page must not be counted.
            const auto start = std::chrono::steady_clock::now();
            try {
                q.record_page(id, 1, 2);
                check(false, "a page was recorded");
            } catch (const StoreError& e) {
                check(e.temporary() == f.temporary, e.what());
            }
            check(std::chrono::steady_clock::now() - start < std::chrono::seconds(2), "the refusal took long");
            check(q.job(id)->pages_confirmed == 1, "the refused page was counted");
            try {
                q.reserve(1000, t0);
                check(false, "a reservation was made");
            } catch (const StoreError&) {}
        }
        // After mending, the same open store must take the change it refused before.
        f.mend(db);
        q.record_page(id, 1, 2);
        check(q.job(id)->pages_confirmed == 2, "the page was not recorded after the fault");
        const std::int64_t next = q.reserve(1000, t0);
        q.submit(next, nj, t0);
        // The first job and the new one must both be listed; the fault must lose no job and add
        // none.
        check(q.jobs(std::nullopt).size() == 2, "the store lost or kept a job");
    }
    SqliteQueue reopened(db);
    // Reopening shows that page 2 was committed to the file, not only held in memory.
    check(reopened.job(1)->pages_confirmed == 2, "the page was lost on reopening");
    if (f.own_disk) umount2(folder.c_str(), MNT_DETACH);
    return ok ? 0 : 1;
}

TEST(StoreFaults, AChangeIsRefusedSoonAndTakenOnceTheFaultIsMended) {
    // The holder connection is shared by the lock fault's make and mend, which capture it by
    // reference. BEGIN EXCLUSIVE holds the write lock until the COMMIT.
    sqlite3* holder = nullptr;
    const Fault faults[] = {
        {"a write lock another program holds", false, false, true, true, nullptr,
         [&](const std::string& db) {
             sqlite3_open(db.c_str(), &holder);
             sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
         },
         [&](const std::string&) {
             sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
             sqlite3_close(holder);
         }},
        {"a read-only database file", false, true, false, false, "queue.db: can not be written",
         [](const std::string& db) { chmod(db.c_str(), 0444); },
         [](const std::string& db) { chmod(db.c_str(), 0644); }},
        {"a read-only -wal file", false, true, false, false, "queue.db-wal: can not be written",
         [](const std::string& db) { chmod((db + "-wal").c_str(), 0444); },
         [](const std::string& db) { chmod((db + "-wal").c_str(), 0644); }},
        {"a read-only -shm file", false, true, false, false, "queue.db-shm: can not be written",
         [](const std::string& db) { chmod((db + "-shm").c_str(), 0444); },
         [](const std::string& db) { chmod((db + "-shm").c_str(), 0644); }},
        {"a full disk", true, false, true, true, nullptr, [](const std::string& db) { fill_disk(db + ".filler"); },
         [](const std::string& db) { unlink((db + ".filler").c_str()); }},
    };
    test::TempDir dir;
    // 0711 lets nobody pass through the temporary directory into its own folder without being able
    // to list the directory.
    chmod(dir.path().c_str(), 0711);  // nobody reaches its own folder inside
    int skipped = 0;
    for (const Fault& f : faults) {
        // Each fault gets its own folder, numbered by its index in the array.
        const std::string folder = dir.path() + std::to_string(&f - faults) + "/";
        mkdir(folder.c_str(), 0700);
        const pid_t child = fork();
        if (child == 0) {
            try {
                // The child's exceptions are caught and ended with _exit(1). Otherwise they would
                // unwind into the forked copy of the test framework.
                _exit(run_fault(f, folder));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: %s\n", f.what, e.what());
                _exit(1);
            }
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child ended by a signal, such as SIGBUS from a mapped file, counts as a failure.
        ASSERT_TRUE(WIFEXITED(status)) << f.what << ": signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == 77) ++skipped;
        // 77, skipped, is not a failure; only 1 is.
        EXPECT_NE(WEXITSTATUS(status), 1) << f.what;
    }
    if (skipped > 0) std::printf("%d of the faults skipped: they need root\n", skipped);
}

}  // namespace
}  // namespace kivo
