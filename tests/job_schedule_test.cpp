// Sending later, by priority, and jobs changed or sent again: the store's
// order of due jobs on a fake clock, kivoq's words for a time, a priority,
// tries and a kill time, kivod's checks of a schedule and of a change, and
// an ended job's pages given to a new one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "queue/sqlite_queue.h"
#include "service/job_control.h"
#include "service/page_resolution.h"
#include "service/schedule_words.h"
#include "service/send_child.h"
#include "support/temp_dir.h"

namespace kivo {
namespace {

// Every queue test's clock is counted from here, so due times and kill times read as offsets from
// t0.
constexpr std::int64_t t0 = 1'800'000'000;  // the fake clock's start
// Only the tests that finish an attempt pass it; its third value is the count of tries that the
// comment on the job's own limit below calls the policy's.
const RetryPolicy policy{180, 300, 60, 3, 5};

class ScheduleQueueTest : public ::testing::Test {
protected:
    // The job is reserved and submitted at `now`. With send_at 0 it is due from then, so an
    // earlier `now` puts it ahead of a later one of equal priority.
    std::int64_t submit(const std::string& number, int priority = default_priority, std::int64_t send_at = 0,
                        std::int64_t now = t0) {
        const std::int64_t id = q->reserve(1000, now);
        NewJob j;
        j.number = number;
        j.owner = 1000;
        j.pages = 1;
        j.priority = priority;
        j.send_at = send_at;
        q->submit(id, j, now);
        return id;
    }
    // Each claim is made for one fixed device path and gives only the id, or nullopt when nothing
    // is due at `now`.
    std::optional<std::int64_t> claimed(std::int64_t now) {
        const std::optional<Job> j = q->claim("/dev/ttyS0", now);
        if (!j) return std::nullopt;
        return j->id;
    }

    // Declared before q, so the folder exists when the database is opened and outlives it when the
    // fixture is torn down; each test gets a fresh queue.
    test::TempDir dir;
    std::unique_ptr<SqliteQueue> q = std::make_unique<SqliteQueue>(dir.path() + "queue.db");
};

TEST_F(ScheduleQueueTest, AJobForLaterWaitsForItsTimeAndTheMostUrgentDueJobGoesFirst) {
    // Highest priority, but an hour ahead: it checks that time comes before priority.
    const std::int64_t later = submit("5550001", max_priority, t0 + 3600);
    const std::int64_t low = submit("5550002", 2);
    const std::int64_t normal = submit("5550003");
    const std::int64_t urgent = submit("5550004", 8, 0, t0 + 10);  // the newest, and due
    const std::int64_t normal_older = submit("5550005", default_priority, 0, t0 - 10);
    // A send_at becomes the job's next_try, and the job waits as queued, not in a state of its
    // own.
    EXPECT_EQ(q->job(later)->next_try, t0 + 3600);
    EXPECT_EQ(q->job(later)->state, JobState::queued);
    // Five jobs, minus the one an hour away, leaves four.
    EXPECT_EQ(q->due_count(t0 + 10), 4) << "the later job is not due";
    // Due: urgent (8), then the two of 5 (the one due longest first), then 2.
    EXPECT_EQ(claimed(t0 + 10), urgent);
    // Same priority as normal, but submitted at t0 - 10 against t0, so it has been due ten seconds
    // longer.
    EXPECT_EQ(claimed(t0 + 10), normal_older);
    EXPECT_EQ(claimed(t0 + 10), normal);
    EXPECT_EQ(claimed(t0 + 10), low);
    // One second short of its time, even the top priority stays put.
    EXPECT_EQ(claimed(t0 + 3599), std::nullopt) << "the 9 does not go before its time";
    // With every due job claimed, the one left gives the next due time.
    EXPECT_EQ(q->next_due(), t0 + 3600);
    EXPECT_EQ(claimed(t0 + 3600), later);
}

TEST_F(ScheduleQueueTest, AJobStillWaitingAtItsKillTimeEndsAsFailed) {
    auto with_kill = [&](const std::string& number, std::int64_t kill) {
        const std::int64_t id = q->reserve(1000, t0);
        NewJob j;
        j.number = number;
        j.owner = 1000;
        j.pages = 1;
        j.kill_time = kill;
        q->submit(id, j, t0);
        return id;
    };
    // Submitted first among equal jobs, so the claim below takes it and it is in a call when the
    // kill times pass.
    const std::int64_t in_call = with_kill("5550002", t0 + 30);
    const std::int64_t waiting = with_kill("5550001", t0 + 60);
    const std::int64_t later = with_kill("5550003", t0 + 600);
    ASSERT_EQ(claimed(t0), in_call);
    // The earliest kill time is t0 + 30, but it belongs to the job in a call, so t0 + 60 is
    // reported.
    EXPECT_EQ(q->next_kill_time(), t0 + 60) << "a job in a call is not waiting";
    // A second before its kill time the job still waits; at t0 + 60 exactly it ends.
    EXPECT_TRUE(q->expire(t0 + 59, 100).empty());
    const std::vector<Job> ended = q->expire(t0 + 60, 100);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].id, waiting);
    EXPECT_EQ(ended[0].state, JobState::failed);
    EXPECT_EQ(ended[0].reason, "not sent before its kill time");
    // The end is stamped t0 + 60, so asking for ends before t0 + 61 finds it.
    EXPECT_EQ(q->ended_before(t0 + 61, 10), std::vector<std::int64_t>{waiting}) << "its end is kept for the cleanup";
    EXPECT_EQ(q->job(in_call)->state, JobState::sending) << "a call under way ends by itself";
    EXPECT_EQ(q->job(later)->state, JobState::queued);
    EXPECT_EQ(q->next_kill_time(), t0 + 600);
    // A second pass at the same moment finds nothing, as the job is no longer queued.
    EXPECT_TRUE(q->expire(t0 + 60, 100).empty()) << "ended once";
}

TEST_F(ScheduleQueueTest, AJobsOwnTriesBoundItsRetries) {
    const std::int64_t id = q->reserve(1000, t0);
    NewJob j;
    j.number = "5551234";
    j.owner = 1000;
    j.pages = 1;
    // The job's own limit of one try wins over the policy's, so one failed call ends it rather
    // than setting a retry.
    j.max_tries = 1;  // the policy allows 3
    q->submit(id, j, t0);
    const std::optional<Job> c = q->claim("/dev/ttyS0", t0);
    ASSERT_TRUE(c);
    // The call is recorded as connected before it is finished, with the attempt number the claim
    // gave.
    q->record_connected(id, c->attempt);
    EXPECT_EQ(q->finish_attempt(id, c->attempt, CallOutcome::failed, "", policy, t0 + 5).state, JobState::failed);
}

TEST_F(ScheduleQueueTest, AlterChangesAWaitingJobOnlyAndKeepsWhatItDoesNotName) {
    // Due two hours ahead, so it is still waiting and can be altered.
    const std::int64_t id = submit("5551234", default_priority, t0 + 7200);
    JobChanges c;
    c.next_try = t0 + 60;
    c.priority = 9;
    EXPECT_EQ(q->alter(id, c), AlterResult::altered);
    Job j = *q->job(id);
    EXPECT_EQ(j.next_try, t0 + 60);
    EXPECT_EQ(j.priority, 9);
    EXPECT_EQ(j.number, "5551234");
    // A second change names other fields only; what the first set must stay.
    JobChanges number;
    number.number = "5559876";
    number.max_tries = 7;
    number.kill_time = t0 + 999;
    EXPECT_EQ(q->alter(id, number), AlterResult::altered);
    j = *q->job(id);
    EXPECT_EQ(j.number, "5559876");
    EXPECT_EQ(j.max_tries, 7);
    EXPECT_EQ(j.kill_time, t0 + 999);
    EXPECT_EQ(j.next_try, t0 + 60) << "kept";
    EXPECT_EQ(j.priority, 9) << "kept";

    // Claimable at t0 + 60, so the altered next_try is the one the queue uses.
    ASSERT_EQ(claimed(t0 + 60), id);
    EXPECT_EQ(q->alter(id, c), AlterResult::in_call);
    // Attempt 1 is the claim just made, and delivery ends the job.
    q->finish_attempt(id, 1, CallOutcome::delivered, "", policy, t0 + 90);
    EXPECT_EQ(q->alter(id, c), AlterResult::ended);
    // Only one job was reserved, so id + 1 names none.
    EXPECT_EQ(q->alter(id + 1, c), AlterResult::not_found);
    // No refused alter changed the job.
    EXPECT_EQ(q->job(id)->number, "5559876");
}

// kivoq's words, read in a zone of its own at a fixed moment:
// 2026-12-14 09:30:00 UTC.
class ScheduleWordsTest : public ::testing::Test {
protected:
    // TZ is saved and set to UTC, and tzset makes local-time reads follow it, so times of day read
    // the same on any machine.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // The saved TZ is put back, or unset if there was none, so later tests see the environment
    // they started with.
    void TearDown() override {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // nullopt means TZ was unset before the test.
    std::optional<std::string> saved;
};

constexpr std::int64_t now_utc = 1'797'240'600;  // 2026-12-14T09:30:00Z
constexpr std::int64_t day = 86400;
// Nine and a half hours back, 34200 seconds, is the start of now_utc's day.
constexpr std::int64_t midnight = now_utc - 9 * 3600 - 30 * 60;

TEST_F(ScheduleWordsTest, GoodWordsBecomeTheirTimesAndBadOnesAreRefused) {
    struct Case {
        ScheduleWords words;
        bool ok;
        JobSchedule want;
    };
    // For "09:29" a minute has passed, so it is tomorrow: 9 * 3600 + 29 * 60 = 34140 past the next
    // midnight. A kill time given as a length counts from `at` if one is given, else from now:
    // "3h" after "10:00" is midnight + 13h.
    const Case cases[] = {
        {{.at = "10:00"}, true, {.at = midnight + 10 * 3600}},
        {{.at = "09:30"}, true, {.at = now_utc}},                 // now is not past
        {{.at = "09:29"}, true, {.at = midnight + day + 34140}},  // passed: tomorrow
        {{.at = "00:00"}, true, {.at = midnight + day}},
        {{.at = "2026-12-15T10:00"}, true, {.at = midnight + day + 10 * 3600}},
        {{.at = "2026-12-15T10:00:30"}, true, {.at = midnight + day + 10 * 3600 + 30}},
        {{.at = "2027-12-14T09:30"}, true, {.at = now_utc + 365 * day}},
        {{.at = "2026-12-01T10:00"}, true, {.at = midnight - 13 * day + 10 * 3600}},  // past: at once
        {{.priority = "1", .tries = "99"}, true, {.priority = 1, .tries = 99}},
        {{.priority = "9", .tries = "1"}, true, {.priority = 9, .tries = 1}},
        {{.kill = "30m"}, true, {.kill_time = now_utc + 1800}},
        {{.at = "10:00", .kill = "3h"}, true, {.at = midnight + 10 * 3600, .kill_time = midnight + 13 * 3600}},
        {{.kill = "2d"}, true, {.kill_time = now_utc + 2 * day}},
        {{.at = "10:00", .kill = "11:00"}, true, {.at = midnight + 10 * 3600, .kill_time = midnight + 11 * 3600}},
        {{.at = "25:00"}, false, {}},
        {{.at = "10:60"}, false, {}},
        {{.at = "1000"}, false, {}},
        {{.at = "10:00x"}, false, {}},
        {{.at = "9:30"}, false, {}},
        {{.at = ""}, false, {}},
        {{.at = "2026-02-30T10:00"}, false, {}},
        {{.at = "2026-12-15 10:00"}, false, {}},
        {{.at = "2026-12-15T10:00:60"}, false, {}},
        {{.at = "2028-01-01T00:00"}, false, {}},  // more than a year ahead
        {{.priority = "0"}, false, {}},
        {{.priority = "10"}, false, {}},
        {{.priority = "-1"}, false, {}},
        {{.priority = "5x"}, false, {}},
        {{.tries = "0"}, false, {}},
        {{.tries = "100"}, false, {}},
        {{.kill = "0m"}, false, {}},
        {{.kill = "3"}, false, {}},
        {{.kill = "h"}, false, {}},
        {{.kill = "-3h"}, false, {}},
        {{.kill = "3w"}, false, {}},
        {{.kill = "400d"}, false, {}},
        {{.kill = "99999999d"}, false, {}},
        {{.at = "11:00", .kill = "10:00"}, false, {}},
    };
    // Each case is read at the same now_utc into a fresh schedule.
    for (const Case& c : cases) {
        // Labels every failure with the words that caused it.
        const std::string what = c.words.at.value_or("") + " P" + c.words.priority.value_or("") + " t" +
                                 c.words.tries.value_or("") + " k" + c.words.kill.value_or("");
        JobSchedule s;
        std::string error;
        const bool ok = read_schedule_words(c.words, now_utc, s, error);
        EXPECT_EQ(ok, c.ok) << what << ": " << error;
        if (!ok) {
            // A refusal always comes with a message, and the message is on one line.
            EXPECT_FALSE(error.empty()) << what;
            EXPECT_EQ(error.find('\n'), std::string::npos) << what;
            continue;
        }
        EXPECT_EQ(s.at, c.want.at) << what;
        EXPECT_EQ(s.priority, c.want.priority) << what;
        EXPECT_EQ(s.tries, c.want.tries) << what;
        EXPECT_EQ(s.kill_time, c.want.kill_time) << what;
    }
}

TEST(ScheduleWords, EachOptionTakesOneValueOnce) {
    const char* argv[] = {"-a", "10:00", "-P", "7", "-n", "555", "-a", "11:00", "-k"};
    ScheduleWords w;
    int i = 0;
    // i points at the option and moves to its value, from 0 to 1.
    EXPECT_EQ(take_schedule_word(9, argv, i, false, w), WordTaken::taken);
    EXPECT_EQ(i, 1);
    i = 2;
    EXPECT_EQ(take_schedule_word(9, argv, i, false, w), WordTaken::taken);
    i = 4;
    // -n is refused unless the fourth argument asks for alter's words, and i stays put for the
    // retry below.
    EXPECT_EQ(take_schedule_word(9, argv, i, false, w), WordTaken::no) << "-n is alter's";
    EXPECT_EQ(take_schedule_word(9, argv, i, true, w), WordTaken::taken);
    i = 6;
    // A second -a is refused and the first value stays.
    EXPECT_EQ(take_schedule_word(9, argv, i, false, w), WordTaken::twice);
    i = 8;
    // -k is the last word, with no value after it.
    EXPECT_EQ(take_schedule_word(9, argv, i, false, w), WordTaken::missing_value);
    EXPECT_EQ(w.at, "10:00");
    EXPECT_EQ(w.priority, "7");
    EXPECT_EQ(w.number, "555");
}

// kivod's own checks, whatever a client sends.
TEST(JobControl, ASchedulesTimesAreCheckedOnKivodsClock) {
    struct Case {
        JobSchedule s;
        bool ok;
    };
    // A year and a day ahead is the last time allowed, a second more is refused, and any time
    // passed is accepted except one below zero. A kill time must come after `at`, and after now
    // when there is no `at`.
    const Case cases[] = {
        {{}, true},
        {{.at = t0 + 366 * day}, true},
        {{.at = t0 + 366 * day + 1}, false},
        {{.at = t0 - 100}, true},  // passed: at once
        {{.priority = 10}, false},
        {{.priority = -1}, false},
        {{.tries = 100}, false},
        {{.kill_time = t0}, false},
        {{.at = t0 + 100, .kill_time = t0 + 100}, false},
        {{.at = t0 + 100, .kill_time = t0 + 101}, true},
        {{.kill_time = INT64_MAX}, false},
        {{.at = -5}, false},
    };
    // An empty refusal means the schedule is accepted.
    for (const Case& c : cases)
        EXPECT_EQ(schedule_refusal(c.s, t0).empty(), c.ok) << c.s.at << " " << c.s.priority << " " << c.s.kill_time;
    NewJob j;
    // An empty schedule at t0 gives the default priority, sending now and no kill time of its own.
    apply_schedule({}, t0, j);
    EXPECT_EQ(j.priority, default_priority);
    EXPECT_EQ(j.send_at, t0);
    EXPECT_EQ(j.kill_time, 0) << "a day after its pages are made";
}

TEST(JobControl, AnAlterMovesAKillTimeItWouldPassAndRefusesNothingToChange) {
    Job job;
    job.next_try = t0 + 100;
    job.kill_time = t0 + day;
    std::string error;
    // The new time is past the old kill time of t0 + day, so the kill time moves to a day after
    // it: t0 + 2d + 1d.
    JobChanges c = alter_changes(job, {.at = t0 + 2 * day}, "", t0, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(c.next_try, t0 + 2 * day);
    EXPECT_EQ(c.kill_time, t0 + 3 * day) << "a day after its new time";
    // At t0 + 600 the job is still before its kill time, so no new kill time is set.
    c = alter_changes(job, {.at = t0 + 600}, "", t0, error);
    EXPECT_FALSE(c.kill_time) << "its kill time is still ahead";
    // The job is next due at t0 + 100, so a kill time of t0 + 50 is refused.
    alter_changes(job, {.kill_time = t0 + 50}, "", t0, error);
    EXPECT_FALSE(error.empty()) << "before the job is due";
    alter_changes(job, {}, "", t0, error);
    EXPECT_EQ(error, "nothing to change");
    // A number holding ';' is refused, while the spaces and '+' below are accepted.
    alter_changes(job, {}, "555;rm", t0, error);
    EXPECT_FALSE(error.empty());
    // A time already passed is moved to t0, and the number is kept as written.
    c = alter_changes(job, {.at = t0 - 50}, "+1 555 0100", t0, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(c.next_try, t0) << "a time passed is now";
    EXPECT_EQ(c.number, "+1 555 0100");
}

TEST(JobControl, AnEndedJobsPagesAreGivenToTheNewJobOrNothingIsLeft) {
    test::TempDir dir;
    // Source and target folders for the pages, under one temporary folder.
    const std::string from = dir.path() + "1", to = dir.path() + "2";
    std::filesystem::create_directories(from);
    // Two pages, each holding its own number, so a copy can be checked page by page.
    for (int n = 1; n <= 2; ++n) std::ofstream(from + "/" + job_page_name(n)) << "page " << n;
    std::string error;
    ASSERT_TRUE(copy_job_pages(from, to, 2, true, error)) << error;
    for (int n = 1; n <= 2; ++n) {
        std::ifstream page(to + "/" + job_page_name(n));
        std::string text;
        std::getline(page, text);
        EXPECT_EQ(text, "page " + std::to_string(n));
    }
    EXPECT_TRUE(read_page_resolution_fine(to));
    // Three pages are asked for and only two exist: the copy fails, names page 3, and leaves no
    // target folder behind.
    EXPECT_FALSE(copy_job_pages(from, dir.path() + "3", 3, false, error)) << "page 3 is missing";
    EXPECT_NE(error.find("page 3"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "3"));
    // A link in place of page 3 is refused even though its target exists.
    std::filesystem::create_symlink("/etc/passwd", from + "/" + job_page_name(3));
    EXPECT_FALSE(copy_job_pages(from, dir.path() + "4", 3, false, error)) << "a link is no page of kivod's";
}

}  // namespace
}  // namespace kivo
