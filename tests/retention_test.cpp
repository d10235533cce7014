// How long received faxes and ended jobs are kept: the store's end times
// and removal, the cleanup's rounds on a fake clock (old ones go, recent
// and unfinished ones stay, a backlog goes in bounded rounds with one log
// line), and the inbox's pages and search over an index of the records.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "queue/sqlite_queue.h"
#include "service/received_fax.h"
#include "service/retention.h"
#include "service/state_layout.h"
#include "support/temp_dir.h"
#include "web/inbox_index.h"

namespace kivo {
namespace {

// Seconds in a day, used to place faxes and job end times whole days before the fake "now".
constexpr std::int64_t day = 24 * 60 * 60;
// Start of the fake clock, in seconds; the tests below place every call time and job time as an
// offset from it.
constexpr std::int64_t t0 = 1'800'000'000;  // the fake clock's start
// Passed to finish_attempt below; with it a no_fax outcome leaves the job failed, as the test
// checks.
const RetryPolicy policy{180, 300, 60, 1, 1};

// The folder name of a call at `t`, as the receiver makes it.
std::string folder_at(std::int64_t t, int serial = 1) {
    // localtime_r makes the name in the local time zone, so received_fax_time must read it back as
    // local time to return the same seconds.
    const std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    char name[32];
    std::strftime(name, sizeof name, "%Y-%m-%d_%H%M%S", &tm);
    // Serial 1 has no suffix and later calls in the same second get "-2", "-10" and so on, e.g.
    // "2026-12-13_074905-2".
    return serial > 1 ? std::string(name) + "-" + std::to_string(serial) : std::string(name);
}

// Writes a minimal record into the received folder of `state`, with the folder name stored as its
// time; ASSERT_TRUE here ends only this helper, not the calling test.
void make_fax(const std::string& state, const std::string& name, const std::string& remote_id = "+1 555 0100") {
    const std::string folder = received_fax_folder(state, name);
    std::filesystem::create_directories(folder);
    ReceivedFax f;
    f.time = name;
    f.remote_id = remote_id;
    f.pages = 1;
    f.status = "received";
    f.reason = "fax received";
    f.port = "/dev/ttyS0";
    std::string error;
    ASSERT_TRUE(write_received_fax(folder, f, error)) << error;
}

// Reserves and submits a one-page job at `now` and gives it a job folder with a page file, so
// removal of the folder can be checked later.
std::int64_t submit(SqliteQueue& q, const std::string& state, std::int64_t now) {
    const std::int64_t id = q.reserve(1000, now);
    NewJob j;
    j.number = "555" + std::to_string(id);
    j.pages = 1;
    q.submit(id, j, now);
    std::filesystem::create_directories(job_folder(state, id));
    std::ofstream(job_folder(state, id) + "/page-001.g3") << "page";
    return id;
}

// The serial suffix does not change the time, and each malformed name is refused: a month 13, day
// 00, hour 25, a bare or doubled dash, an underscore serial or a leading path.
TEST(Retention, AFaxFolderNameIsReadAsItsCallTime) {
    EXPECT_EQ(received_fax_time(folder_at(t0)), t0);
    EXPECT_EQ(received_fax_time(folder_at(t0, 2)), t0);
    EXPECT_EQ(received_fax_time(folder_at(t0, 12)), t0);
    for (const char* bad : {"", "notes", "2026-12-13", "2026-12-13_0749", "2026-12-13-074905", "2026-13-01_000000",
                            "2026-12-00_000000", "2026-12-13_250000", "2026-12-13_074905-", "2026-12-13_074905_2",
                            "2026-12-13_074905--2", "../2026-12-13_074905"})
        EXPECT_FALSE(received_fax_time(bad)) << bad;
}

TEST(Retention, TheStoreKnowsWhenAJobEndedAndRemovesOnlyEndedJobs) {
    test::TempDir dir;
    SqliteQueue q(dir.path() + "queue.db");
    const std::string state = dir.path();
    const std::int64_t queued = submit(q, state, t0);
    const std::int64_t cancelled = submit(q, state, t0);
    const std::int64_t failed = submit(q, state, t0);
    const std::int64_t again = submit(q, state, t0);
    ASSERT_EQ(q.cancel(cancelled, t0 + 10), CancelResult::cancelled);
    ASSERT_EQ(q.cancel(again, t0 + 10), CancelResult::cancelled);
    // A cancelled job that is retried is queued again, so it no longer counts as ended and cannot
    // be removed.
    ASSERT_EQ(q.retry(again, t0 + 20, t0 + day), RetryResult::queued);  // not ended any more
    // Each job has its own number: every due one is claimed, and only the
    // failed one's call ends.
    while (std::optional<Job> j = q.claim("/dev/ttyS0", t0 + 30)) {
        if (j->id == failed) {
            EXPECT_EQ(q.finish_attempt(failed, j->attempt, CallOutcome::no_fax, "", policy, t0 + 40).state,
                      JobState::failed);
        }
    }
    // Only the cancel at t0 + 10 lies before t0 + 11; the failed job ended at t0 + 40.
    EXPECT_EQ(q.ended_before(t0 + 11, 10), std::vector<std::int64_t>{cancelled});
    EXPECT_EQ(q.ended_before(t0 + 41, 10), (std::vector<std::int64_t>{cancelled, failed}));
    // With a limit of 1, only the earlier-ended job comes back.
    EXPECT_EQ(q.ended_before(t0 + 41, 1), std::vector<std::int64_t>{cancelled});

    // Removal is refused while a job is queued or claimed.
    EXPECT_EQ(q.remove(queued), RemoveResult::not_ended);
    EXPECT_EQ(q.remove(again), RemoveResult::not_ended);
    // Removal through remove_ended_job drops the row, its attempts and its folder on disk, as the
    // next three checks show.
    EXPECT_EQ(remove_ended_job(q, state, failed), RemoveResult::removed);
    EXPECT_FALSE(q.job(failed));
    EXPECT_TRUE(q.attempts(failed).empty());
    EXPECT_FALSE(std::filesystem::exists(job_folder(state, failed)));
    // A second removal finds nothing.
    EXPECT_EQ(q.remove(failed), RemoveResult::not_found);
    EXPECT_TRUE(q.job(queued));
    EXPECT_TRUE(std::filesystem::exists(job_folder(state, queued)));
}

TEST(Retention, TheCleanupRemovesOldFaxesAndEndedJobsInBoundedRoundsWithOneLogLine) {
    test::TempDir dir;
    const std::string state = dir.path();
    SqliteQueue q(state + "queue.db");
    const std::int64_t now = t0 + 200 * day;
    // A backlog of old faxes more than one round takes, recent ones, and
    // a folder that is no fax.
    const int old_faxes = Retention::round_items + 20;
    for (int i = 0; i < old_faxes; ++i) make_fax(state, folder_at(now - 100 * day - i));
    make_fax(state, folder_at(now - 10 * day));
    // At 89 days this fax is still inside the 90-day limit on the first pass.
    make_fax(state, folder_at(now - 89 * day));
    std::filesystem::create_directories(received_folder(state) + "/notes");
    // Jobs: one ended long ago, one lately, one never ended though
    // submitted long ago.
    const std::int64_t old_job = submit(q, state, now - 120 * day);
    const std::int64_t recent_job = submit(q, state, now - 120 * day);
    const std::int64_t unfinished = submit(q, state, now - 120 * day);
    // Ended 95 days ago, past the limit; the job cancelled 5 days ago stays.
    q.cancel(old_job, now - 95 * day);
    q.cancel(recent_job, now - 5 * day);

    std::int64_t clock_ms = now * 1000;
    int changes = 0;
    Retention retention(
        q, RetentionSettings{state, 90, 90}, [&] { return clock_ms; }, [&](bool, bool) { ++changes; });
    EXPECT_EQ(retention.next_ms(), Retention::first_delay_ms);
    // Before first_delay_ms has passed, run does nothing.
    retention.run();  // not due yet
    EXPECT_TRUE(q.job(old_job));

    clock_ms += Retention::first_delay_ms;
    testing::internal::CaptureStdout();
    retention.run();
    // A backlog left after a round makes the next run due at once.
    EXPECT_EQ(retention.next_ms(), 0);  // the rest follows at once
    retention.run();
    const std::string log = testing::internal::GetCapturedStdout();
    // Both rounds together produce one log line, with the fax total covering the whole backlog.
    EXPECT_EQ(log, "kivod: cleanup: " + std::to_string(old_faxes) +
                       " received faxes (kept 90 days) and 1 ended job (kept 90 days) removed\n");
    // One count for each of the two runs that removed something.
    EXPECT_EQ(changes, 2);
    // Once the backlog is gone, the next run is a day away.
    EXPECT_EQ(retention.next_ms(), Retention::day_ms);

    EXPECT_FALSE(q.job(old_job));
    EXPECT_FALSE(std::filesystem::exists(job_folder(state, old_job)));
    EXPECT_TRUE(q.job(recent_job));
    EXPECT_TRUE(q.job(unfinished));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(received_folder(state)))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{folder_at(now - 89 * day), folder_at(now - 10 * day), "notes"}));

    // A day later the fax of 89 days goes; 0 keeps jobs for ever.
    Retention keep_jobs(
        q, RetentionSettings{state, 90, 0}, [&] { return clock_ms; }, nullptr);
    // Two days plus the first delay on, the 89-day fax is now past 90 days.
    clock_ms += Retention::first_delay_ms + 2 * day * 1000;
    // Ended at time 0, far in the past, yet a job limit of 0 keeps it.
    q.cancel(unfinished, 0);
    testing::internal::CaptureStdout();
    keep_jobs.run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kivod: cleanup: 1 received fax (kept 90 days) and 0 ended jobs (kept for ever) removed\n");
    EXPECT_TRUE(q.job(unfinished));
    Retention keep_all(
        q, RetentionSettings{state, 0, 0}, [&] { return clock_ms; }, nullptr);
    // With both limits 0 no cleanup is ever scheduled.
    EXPECT_EQ(keep_all.next_ms(), -1);
}

TEST(Inbox, QueryParametersAreCheckedAndTheLimitCapped) {
    const struct {
        const char* offset;
        const char* limit;
        const char* q;
        bool taken;
        std::size_t want_offset, want_limit;
    } cases[] = {
        {nullptr, nullptr, nullptr, true, 0, 50},
        {"100", "20", "acme", true, 100, 20},
        {"0", "1000", nullptr, true, 0, inbox_max_limit},
        {"-1", nullptr, nullptr, false, 0, 0},
        {"", nullptr, nullptr, false, 0, 0},
        {"1e3", nullptr, nullptr, false, 0, 0},
        {"2000000000", nullptr, nullptr, false, 0, 0},
        {"99999999999999999999999", nullptr, nullptr, false, 0, 0},
        {nullptr, "0", nullptr, false, 0, 0},
        {nullptr, "ten", nullptr, false, 0, 0},
        {nullptr, " 5", nullptr, false, 0, 0},
        {nullptr, nullptr, "a\nb", false, 0, 0},
    };
    for (const auto& c : cases) {
        // Absent parameters are passed as null pointers; present ones point at the string copies.
        const std::string offset = c.offset ? c.offset : "", limit = c.limit ? c.limit : "", q = c.q ? c.q : "";
        InboxQuery query;
        std::string error;
        const bool taken = read_inbox_query(c.offset ? &offset : nullptr, c.limit ? &limit : nullptr,
                                            c.q ? &q : nullptr, query, error);
        // A missing offset or limit takes its default of 0 or 50, and a limit above
        // inbox_max_limit is capped to it. A negative, empty, exponent, oversized, zero, non-digit
        // or space-led value is refused with an error, as is a query holding a newline.
        EXPECT_EQ(taken, c.taken) << offset << "/" << limit << "/" << q;
        if (taken) {
            EXPECT_EQ(query.offset, c.want_offset);
            EXPECT_EQ(query.limit, c.want_limit);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    // A query one character longer than inbox_max_query is refused.
    const std::string long_q(inbox_max_query + 1, 'a');
    InboxQuery query;
    std::string error;
    EXPECT_FALSE(read_inbox_query(nullptr, nullptr, &long_q, query, error));
}

TEST(Inbox, PagesAreNewestFirstAndTheSearchMatchesAnyFieldInAnyCase) {
    test::TempDir dir;
    const std::string state = dir.path();
    // 120 calls a minute apart; every tenth, 12 in all, comes from "ACME Ltd".
    for (int i = 0; i < 120; ++i) make_fax(state, folder_at(t0 + i * 60), i % 10 == 0 ? "ACME Ltd" : "+1 555 0100");
    make_fax(state, folder_at(t0 + 119 * 60, 2));   // a second call in the last second
    // With these two, the total is 122.
    make_fax(state, folder_at(t0 + 119 * 60, 10));  // and a tenth, after the second
    InboxIndex index(received_folder(state));

    InboxPage first = index.page(InboxQuery{0, 50, ""});
    EXPECT_EQ(first.total, 122u);
    ASSERT_EQ(first.faxes.size(), 50u);
    // Calls in the same second sort by serial as a number, so -10 comes before -2 and the plain
    // name comes last.
    EXPECT_EQ(first.faxes[0].folder, folder_at(t0 + 119 * 60, 10));
    EXPECT_EQ(first.faxes[1].folder, folder_at(t0 + 119 * 60, 2));
    EXPECT_EQ(first.faxes[2].folder, folder_at(t0 + 119 * 60));
    // Offset 100 leaves the last 22 of 122, ending with the oldest call.
    const InboxPage last = index.page(InboxQuery{100, 50, ""});
    ASSERT_EQ(last.faxes.size(), 22u);
    EXPECT_EQ(last.faxes.back().folder, folder_at(t0));
    // An offset past the end gives an empty page.
    EXPECT_TRUE(index.page(InboxQuery{500, 50, ""}).faxes.empty());

    // The search ignores case: "acme ltd" finds all 12 and returns the first 5.
    const InboxPage acme = index.page(InboxQuery{0, 5, "acme ltd"});
    EXPECT_EQ(acme.total, 12u);
    ASSERT_EQ(acme.faxes.size(), 5u);
    EXPECT_EQ(acme.faxes[0].remote_id, "ACME Ltd");
    // The date part of the folder name, also stored as each record's time, matches every fax.
    EXPECT_EQ(index.page(InboxQuery{0, 50, folder_at(t0).substr(0, 10)}).total, 122u);  // by date
    EXPECT_EQ(index.page(InboxQuery{0, 50, "RECEIVED"}).total, 122u);                   // by the report's words
    EXPECT_EQ(index.page(InboxQuery{0, 50, "no such text"}).total, 0u);

    // A fax deleted and one changed are seen at the next request.
    ASSERT_TRUE(remove_received_fax(state, first.faxes[0].folder));
    make_fax(state, folder_at(t0), "Changed Inc");
    first = index.page(InboxQuery{0, 50, ""});
    EXPECT_EQ(first.total, 121u);
    EXPECT_EQ(index.page(InboxQuery{0, 50, "changed"}).total, 1u);
    // A name that leads out of the received folder is refused.
    EXPECT_FALSE(remove_received_fax(state, "../queue.db"));
}

}  // namespace
}  // namespace kivo
