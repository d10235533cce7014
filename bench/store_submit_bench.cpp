// Submissions to the job store from 8 processes at once (and from one,
// for comparison; each a reservation and a submission, through the
// store's own calls, not through kivod's socket), against
// the durable commits per second this machine's disk takes, measured in
// the same run with the same settings (WAL, full sync). A submission is
// two commits, so 0.5 of the commit rate is the ceiling; the figure to
// watch is `of_commit_rate` (goal: at least 0.4). Refusals (the write lock
// waited for too long) are counted, not retried.
// The store is made under KIVO_BENCH_DIR (default /var/tmp): /tmp may be a
// tmpfs whose syncs cost nothing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "queue/sqlite_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
// Commits and submissions take turns, a second each, five times: a disk
// shared with other work changes its pace from one second to the next.
constexpr auto run_time = std::chrono::seconds(1);
constexpr int rounds = 5;

std::string bench_folder() {
    const char* base = std::getenv("KIVO_BENCH_DIR");
    std::string dir =
        std::string(base != nullptr ? base : "/var/tmp") + "/kivo-store-bench-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// One-row commits, one after another, on a database of its own.
double commits_per_second(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t (x INTEGER)", nullptr, nullptr,
                 nullptr);
    long n = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < run_time) {
        sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT", nullptr, nullptr, nullptr);
        ++n;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_close(db);
    return static_cast<double>(n) / seconds;
}

// Each child submits until the time is up and writes its two counts.
void submitter(const std::string& path, Clock::time_point end, int out) {
    long made[2] = {0, 0};  // submissions, refusals
    std::unique_ptr<kivo::SqliteQueue> opened;
    while (!opened) {
        try {
            opened = std::make_unique<kivo::SqliteQueue>(path);
        } catch (const kivo::StoreError&) {
            ++made[1];  // the others' commits held the lock
        }
    }
    kivo::SqliteQueue& q = *opened;
    kivo::NewJob job;
    job.number = "5551234";
    job.pages = 2;
    while (Clock::now() < end) {
        try {
            const std::int64_t id = q.reserve(1000, 1'800'000'000);
            job.owner = 1000;
            q.submit(id, job, 1'800'000'000);
            ++made[0];
        } catch (const kivo::StoreError&) {
            ++made[1];
        }
    }
    if (write(out, made, sizeof made) != static_cast<ssize_t>(sizeof made)) _exit(1);
}

void BM_SubmissionsFrom8Processes(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    const std::string dir = bench_folder();
    double submissions = 0, refusals = 0, commits = 0, seconds = 0;
    for (auto _ : state) {
        const std::string path = dir + "/queue.db";
        { kivo::SqliteQueue made(path); }  // the schema, before the race
        for (int round = 0; round < rounds; ++round) {
            commits += commits_per_second(dir + "/commits-" + std::to_string(round) + ".db") / rounds;
            int fds[2];
            if (pipe(fds) != 0) {
                state.SkipWithError("no pipe");
                return;
            }
            const auto start = Clock::now();
            for (int i = 0; i < processes; ++i) {
                if (fork() == 0) {
                    close(fds[0]);
                    submitter(path, start + run_time, fds[1]);
                    _exit(0);
                }
            }
            close(fds[1]);
            long made[2];
            while (read(fds[0], made, sizeof made) == static_cast<ssize_t>(sizeof made)) {
                submissions += static_cast<double>(made[0]);
                refusals += static_cast<double>(made[1]);
            }
            close(fds[0]);
            while (wait(nullptr) > 0) {}
            seconds += std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    std::filesystem::remove_all(dir);
    state.counters["durable_commits_per_s"] = commits;
    state.counters["submissions_per_s"] = submissions / seconds;
    state.counters["refusals"] = refusals;
    state.counters["of_commit_rate"] = submissions / seconds / commits;
}
BENCHMARK(BM_SubmissionsFrom8Processes)->Arg(8)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
