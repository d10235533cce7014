#include "queue/sqlite_queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <thread>

namespace kivo {

namespace {

// Every statement uses IF NOT EXISTS, so the list runs on every open. A new file gets every column
// from here, while migrate adds later columns to tables made by older versions.
const char* const schema[] = {
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS jobs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " number TEXT NOT NULL DEFAULT '',"
    " owner INTEGER NOT NULL,"
    " state TEXT NOT NULL,"
    " pages INTEGER NOT NULL DEFAULT 0,"
    " pages_confirmed INTEGER NOT NULL DEFAULT 0,"
    " tries INTEGER NOT NULL DEFAULT 0,"
    " dials INTEGER NOT NULL DEFAULT 0,"
    " submitted INTEGER NOT NULL,"
    " next_try INTEGER NOT NULL DEFAULT 0,"
    " kill_time INTEGER NOT NULL DEFAULT 0,"
    " reason TEXT NOT NULL DEFAULT '',"
    " notify TEXT NOT NULL DEFAULT '',"
    " cancel_requested INTEGER NOT NULL DEFAULT 0,"
    " attempt INTEGER NOT NULL DEFAULT 0,"
    " fine INTEGER NOT NULL DEFAULT 0,"
    " one_d INTEGER NOT NULL DEFAULT 0,"
    " report_to TEXT NOT NULL DEFAULT '',"
    " submission TEXT,"
    " priority INTEGER NOT NULL DEFAULT 5,"
    " max_tries INTEGER NOT NULL DEFAULT 0,"
    " recipient TEXT NOT NULL DEFAULT '',"
    " mail_proof INTEGER NOT NULL DEFAULT 0,"
    " ended INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS attempts ("
    " job INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,"
    " n INTEGER NOT NULL,"
    " start INTEGER NOT NULL,"
    " end INTEGER NOT NULL DEFAULT 0,"
    " port TEXT NOT NULL,"
    " first_page INTEGER NOT NULL,"
    " pages INTEGER NOT NULL DEFAULT 0,"
    " connected INTEGER NOT NULL DEFAULT 0,"
    " outcome TEXT NOT NULL DEFAULT '',"
    " reason TEXT NOT NULL DEFAULT '',"
    " remote TEXT NOT NULL DEFAULT '',"
    " rate INTEGER NOT NULL DEFAULT 0,"
    " ecm INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (job, n))",
    "CREATE INDEX IF NOT EXISTS jobs_due ON jobs (state, next_try)",
    // The address book: owner -1 holds the shared entries; a name is
    // unique in its scope by its key (book_name_key).
    "CREATE TABLE IF NOT EXISTS address_book ("
    " owner INTEGER NOT NULL,"
    " name_key TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " company TEXT NOT NULL DEFAULT '',"
    " number TEXT NOT NULL,"
    " PRIMARY KEY (owner, name_key))",
    // API keys: the SHA-256 of each key, never the key.
    "CREATE TABLE IF NOT EXISTS api_keys ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " owner INTEGER NOT NULL,"
    " name TEXT NOT NULL DEFAULT '',"
    " scopes INTEGER NOT NULL,"
    " hash TEXT NOT NULL UNIQUE,"
    " created INTEGER NOT NULL)",
    // Webhook posts still to be made, the secrets they are signed with
    // (owner -1: the Route rules'), and the jobs that post when they end.
    "CREATE TABLE IF NOT EXISTS webhook_deliveries ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " owner INTEGER NOT NULL,"
    " url TEXT NOT NULL,"
    " what TEXT NOT NULL,"
    " body TEXT NOT NULL,"
    " created INTEGER NOT NULL,"
    " tries INTEGER NOT NULL DEFAULT 0,"
    " next_try INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS webhook_secrets ("
    " owner INTEGER NOT NULL,"
    " url TEXT NOT NULL,"
    " secret TEXT NOT NULL,"
    " PRIMARY KEY (owner, url))",
    "CREATE TABLE IF NOT EXISTS job_webhooks ("
    " job INTEGER PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,"
    " url TEXT NOT NULL)",
};

// After the columns a version adds: one job per submission id and owner.
const char* const submission_index = "CREATE UNIQUE INDEX IF NOT EXISTS jobs_submission ON jobs (owner, submission)";
// After the column version 6 adds: the ended jobs by age, for their cleanup.
const char* const ended_index = "CREATE INDEX IF NOT EXISTS jobs_ended ON jobs (ended) WHERE ended > 0";

// The order here is the order in which read_job reads columns by index. A column added here must
// be read at the matching position.
constexpr const char* job_columns =
    "id, number, owner, state, pages, pages_confirmed, tries, dials, submitted, next_try, kill_time, reason,"
    " notify, cancel_requested, attempt, fine, one_d, report_to, priority, max_tries, recipient, mail_proof";

// The reason of a failed call, in words for the log, and whether the same
// change will likely work later by itself.
[[noreturn]] void fail(sqlite3* db, int rc) {
    const char* why;
    // Extended result codes are on (see the constructor), so the low byte gives the primary code.
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: why = "its write lock is held by another program"; break;
    case SQLITE_FULL: why = "the disk is full"; break;
    case SQLITE_READONLY: why = "its files are read-only"; break;
    case SQLITE_IOERR: why = "an I/O error"; break;
    default: why = nullptr;
    }
    const std::string detail = sqlite3_errmsg(db);
    // Busy, locked and full can clear by themselves. Read-only, I/O errors and every other code
    // are marked as needing a person.
    const bool temporary = (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED || (rc & 0xff) == SQLITE_FULL;
    throw StoreError(why != nullptr ? std::string("queue: ") + why + " (" + detail + ")" : "queue: " + detail,
                     temporary);
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// One prepared statement, reset after each use.
class SqliteStatement {
public:
    // A failed preparation throws through fail, so no statement object is left holding a failed
    // preparation.
    SqliteStatement(sqlite3* db, const char* sql) : db_(db) {
        const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) fail(db, rc);
    }
    ~SqliteStatement() { sqlite3_finalize(stmt_); }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Integers, bools turned into 0 or 1, and uids all bind through this overload as 64-bit
    // values.
    SqliteStatement& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    SqliteStatement& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the bound string may be a temporary that
        // is gone before step runs.
        check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row.
    bool step() {
        // Any code other than a row or done throws, including busy after the busy handler has
        // given up.
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) fail(db_, rc);
        return false;
    }
    // Runs a statement without rows; reset however it ends, so that a
    // failed one is ready for its next use.
    void run() {
        try {
            step();
        } catch (...) {
            reset();
            throw;
        }
        reset();
    }
    void reset() {
        // Reset also ends the statement's read of the database. Clearing the bindings keeps a
        // value from one use from leaking into the next.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    // A NULL column, such as the submission column, reads as an empty string. The length comes
    // from sqlite3_column_bytes, so embedded NULs are kept.
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(stmt_, col);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                            : std::string();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail(db_, rc);
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

namespace {

// A statement kept prepared, reset when its user is done with it however
// that happens.
class Use {
public:
    // Holds a reference to a cached statement. The destructor resets it on every return and every
    // throw, so the next user of the same statement finds it fresh.
    explicit Use(SqliteStatement& s) : stmt(s) {}
    ~Use() { stmt.reset(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    SqliteStatement* operator->() { return &stmt; }
    SqliteStatement& stmt;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when left by an exception or a
// failed COMMIT, so that the connection is ready for the next change. The
// statements are constants, never built from a value. The write lock is
// tried a few times, a short pause between (the busy handler waits within
// each try; a lock found busy where that handler is not asked, as while
// another connection recovers the WAL, is tried again here).
class Transaction {
public:
    // BEGIN IMMEDIATE takes the write lock at once, so a transaction that reads and then writes
    // cannot fail halfway when it tries to upgrade a read lock.
    explicit Transaction(sqlite3* db) : db_(db) {
        for (int attempt = 1;; ++attempt) {
            const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return;
            if ((rc & 0xff) != SQLITE_BUSY || attempt >= SqliteQueue::lock_attempts) fail(db_, rc);
            // The pause grows by 10 ms per attempt: 10 ms after the first, 20 after the second,
            // and so on.
            pause_ms(10 * attempt);
        }
    }
    ~Transaction() {
        // This also runs after a failed COMMIT, because done_ is set only once COMMIT has
        // succeeded.
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        exec("COMMIT");
        done_ = true;
    }

private:
    void exec(const char* sql) {
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) fail(db_, rc);
    }
    sqlite3* db_;
    bool done_ = false;
};

}  // namespace

// Statements are keyed by the address of the SQL, not its text. Callers pass string literals or
// this file's constant strings, whose c_str() stays fixed, so each statement is prepared once per
// connection; two equal texts at different addresses would get two entries.
struct SqliteQueue::Cache {
    std::map<const char*, std::unique_ptr<SqliteStatement>> statements;
};

// operator[] makes an empty slot on first use, and the statement is prepared then. If preparation
// throws, the slot stays empty and is prepared again on the next use.
SqliteStatement& SqliteQueue::prepared(const char* sql) {
    auto& slot = cache_->statements[sql];
    if (!slot) slot = std::make_unique<SqliteStatement>(db_, sql);
    return *slot;
}

namespace {

// A store file that exists but this process can not open for writing: a
// read-only -shm file would be mapped read-only and fail later in ways no
// caller can catch; a read-only database or -wal file would refuse every
// change. Empty when every file present can be written.
std::string unwritable_file(const std::string& path) {
    // fopen with "r+b" asks for read and write without creating the file. Only a missing file
    // (ENOENT) is accepted, because SQLite creates that file itself.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string name = path + suffix;
        errno = 0;
        std::FILE* f = std::fopen(name.c_str(), "r+b");
        if (f != nullptr) {
            std::fclose(f);
        } else if (errno != ENOENT) {
            return name + ": can not be written (" + std::strerror(errno) + ")";
        }
    }
    return std::string();
}

}  // namespace

// This is SQLite's busy handler. A count of 0 marks the first call for a new wait and restarts the
// budget of busy_wait_ms; returning 0 makes the blocked call report busy.
int SqliteQueue::on_busy(void* self, int count) {
    auto& q = *static_cast<SqliteQueue*>(self);
    if (count == 0) q.busy_waited_us_ = 0;
    if (q.busy_waited_us_ >= busy_wait_ms * 1000) return 0;
    // Short pauses, doubling up to 200 us: another writer's commit
    // takes about a disk sync, and a lock left free while every waiter
    // sleeps is time lost to all of them.
    const int pause = std::min(50 << std::min(count, 2), busy_wait_ms * 1000 - q.busy_waited_us_);
    std::this_thread::sleep_for(std::chrono::microseconds(pause));
    q.busy_waited_us_ += pause;
    return 1;
}

SqliteQueue::SqliteQueue(const std::string& path) : cache_(std::make_unique<Cache>()) {
    // The error is not temporary: the file's permissions need a person.
    if (const std::string why = unwritable_file(path); !why.empty()) throw StoreError(why, false);
    // SQLITE_OPEN_NOFOLLOW refuses a path that is a symbolic link.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        // A failed open may still return a handle that carries the message, and that handle must
        // be closed; a null handle means the allocation failed.
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw QueueError(path + ": " + why, false);
    }
    // Extended codes are why fail and Transaction mask codes with 0xff.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &SqliteQueue::on_busy, this);
    try {
        // A file that SQLite opened read-only is refused here, instead of at its first change.
        if (sqlite3_db_readonly(db_, "main") == 1) throw StoreError("can not be written (opened read-only)", false);
        // WAL lets readers continue during a write, and synchronous FULL syncs each commit.
        // foreign_keys makes attempts and job_webhooks rows cascade when their job is deleted.
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
            SqliteStatement s(db_, pragma);
            while (s.step()) {}
        }
        migrate();
    } catch (const QueueError& e) {
        // The cached statements are finalized before the handle is closed, because sqlite3_close
        // refuses a connection that still has statements. The message gains the path.
        cache_.reset();
        sqlite3_close(db_);
        db_ = nullptr;
        throw QueueError(path + ": " + e.what(), e.temporary());
    }
}

SqliteQueue::~SqliteQueue() {
    // Statements are finalized first, as on the constructor's failure path.
    cache_.reset();
    if (db_ != nullptr) sqlite3_close(db_);
}

// Runs in one transaction, so a failure at any step leaves the file at its old version. A new file
// has the current version written. An older one gets each later version's changes, each guarded by
// the version it was found at.
void SqliteQueue::migrate() {
    Transaction t(db_);
    for (const char* sql : schema) SqliteStatement(db_, sql).run();
    SqliteStatement read(db_, "SELECT version FROM schema_version");
    // No row means the schema above has just made the file, so it already has every column and
    // only the version is written.
    if (!read.step()) {
        read.reset();
        SqliteStatement(db_, "INSERT INTO schema_version (version) VALUES (?1)").bind(1, schema_version).run();
    } else {
        const std::int64_t found = read.integer(0);
        read.reset();
        // A newer schema is refused instead of opened, because this code cannot know what that
        // schema changed.
        if (found > schema_version)
            throw QueueError("made by a newer kivod (schema " + std::to_string(found) + ")", false);
        // Version 2 keeps a job's report address.
        if (found < 2) SqliteStatement(db_, "ALTER TABLE jobs ADD COLUMN report_to TEXT NOT NULL DEFAULT ''").run();
        // Version 3 keeps the client's id of each submission.
        if (found < 3) SqliteStatement(db_, "ALTER TABLE jobs ADD COLUMN submission TEXT").run();
        // Version 4 keeps each job's priority and its own bound on tries.
        if (found < 4) {
            SqliteStatement(db_, "ALTER TABLE jobs ADD COLUMN priority INTEGER NOT NULL DEFAULT 5").run();
            SqliteStatement(db_, "ALTER TABLE jobs ADD COLUMN max_tries INTEGER NOT NULL DEFAULT 0").run();
        }
        // Version 5 keeps the address book's name a job's number came from.
        if (found < 5) SqliteStatement(db_, "ALTER TABLE jobs ADD COLUMN recipient TEXT NOT NULL DEFAULT ''").run();
        // Version 6 keeps when a job ended; one that ended before is taken
        // to have ended at the latest time it holds.
        if (found < 6) {
            SqliteStatement(db_, "ALTER TABLE jobs ADD COLUMN ended INTEGER NOT NULL DEFAULT 0").run();
            // Example: a job submitted at 100, last due at 500, whose latest call ended at 700,
            // gets ended = 700. With no calls, COALESCE gives 0 and the larger of the other two
            // wins.
            SqliteStatement(db_,
                            "UPDATE jobs SET ended = MAX(submitted, next_try, COALESCE((SELECT MAX(a.end) FROM"
                            " attempts a WHERE a.job = jobs.id), 0)) WHERE state IN ('done', 'failed', 'cancelled')")
                .run();
        }
        // Version 7 keeps what each call learnt of the far end, and whether
        // a job's report mail carries its proof of sending.
        if (found < 7)
            for (const char* sql : {"ALTER TABLE attempts ADD COLUMN remote TEXT NOT NULL DEFAULT ''",
                                    "ALTER TABLE attempts ADD COLUMN rate INTEGER NOT NULL DEFAULT 0",
                                    "ALTER TABLE attempts ADD COLUMN ecm INTEGER NOT NULL DEFAULT 0",
                                    "ALTER TABLE jobs ADD COLUMN mail_proof INTEGER NOT NULL DEFAULT 0"})
                SqliteStatement(db_, sql).run();
        SqliteStatement(db_, "UPDATE schema_version SET version = ?1").bind(1, schema_version).run();
    }
    // Both indexes are made after the migration, because on an older file the columns they index
    // exist only from this point.
    SqliteStatement(db_, submission_index).run();
    SqliteStatement(db_, ended_index).run();
    // Rekeying runs on every open, inside this transaction, so every key matches book_name_key's
    // current form whatever version wrote it.
    rekey_address_book();
    t.commit();
}

// A name's key is its case-folded composed form; an older kivod lowered
// only ASCII letters, so the keys that differ are made again. A name whose
// new key its scope holds already (two entries that differed only so)
// keeps its old key: it is still found and removed by its exact name.
void SqliteQueue::rekey_address_book() {
    // The new keys are gathered first and written after the SELECT has finished, so the reading
    // statement never meets its own updates.
    std::vector<std::pair<std::int64_t, std::string>> changed;
    {
        SqliteStatement s(db_, "SELECT rowid, name, name_key FROM address_book");
        while (s.step()) {
            std::string key = book_name_key(s.text(1));
            if (key != s.text(2)) changed.emplace_back(s.integer(0), std::move(key));
        }
    }
    // OR IGNORE skips a row whose new key would collide with another entry of the same owner under
    // the primary key, and that row keeps its old key.
    for (const auto& [row, key] : changed)
        SqliteStatement(db_, "UPDATE OR IGNORE address_book SET name_key = ?1 WHERE rowid = ?2")
            .bind(1, key)
            .bind(2, row)
            .run();
}

namespace {

// Reads columns in job_columns order. An unknown state text leaves the default state, queued.
Job read_job(const SqliteStatement& s) {
    Job j;
    j.id = s.integer(0);
    j.number = s.text(1);
    j.owner = static_cast<std::uint32_t>(s.integer(2));
    job_state_from_name(s.text(3), j.state);
    j.pages = static_cast<int>(s.integer(4));
    j.pages_confirmed = static_cast<int>(s.integer(5));
    j.tries = static_cast<int>(s.integer(6));
    j.dials = static_cast<int>(s.integer(7));
    j.submitted = s.integer(8);
    j.next_try = s.integer(9);
    j.kill_time = s.integer(10);
    j.reason = s.text(11);
    j.notify = s.text(12);
    j.cancel_requested = s.integer(13) != 0;
    j.attempt = static_cast<int>(s.integer(14));
    j.fine = s.integer(15) != 0;
    j.one_dimensional_only = s.integer(16) != 0;
    j.report_to = s.text(17);
    j.priority = static_cast<int>(s.integer(18));
    j.max_tries = static_cast<int>(s.integer(19));
    j.recipient = s.text(20);
    j.mail_proof = s.integer(21) != 0;
    return j;
}

const std::string select_job = std::string("SELECT ") + job_columns + " FROM jobs WHERE id = ?1";
// Reservations have state preparing and are hidden from every listing.
const std::string select_all =
    std::string("SELECT ") + job_columns + " FROM jobs WHERE state <> 'preparing' ORDER BY id";
const std::string select_owner =
    std::string("SELECT ") + job_columns + " FROM jobs WHERE state <> 'preparing' AND owner = ?1 ORDER BY id";
const std::string select_submission =
    std::string("SELECT ") + job_columns + " FROM jobs WHERE owner = ?1 AND submission = ?2 AND state <> 'preparing'";
// Due, and its number not in a call right now (never two calls to one
// number at once); the most urgent first, then the one due longest.
const std::string select_due = std::string("SELECT ") + job_columns +
                               " FROM jobs j WHERE state IN ('queued', 'waiting') AND next_try <= ?1"
                               " AND NOT EXISTS (SELECT 1 FROM jobs s WHERE s.state = 'sending'"
                               " AND s.number = j.number) ORDER BY priority DESC, next_try, id LIMIT 1";

}  // namespace

// AUTOINCREMENT never hands out an id twice, even after rows are deleted. last_insert_rowid is
// read on this connection before COMMIT.
std::int64_t SqliteQueue::reserve(std::uint32_t owner, std::int64_t now) {
    Transaction t(db_);
    prepared("INSERT INTO jobs (owner, state, submitted) VALUES (?1, 'preparing', ?2)")
        .bind(1, owner)
        .bind(2, now)
        .run();
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    t.commit();
    return id;
}

void SqliteQueue::submit(std::int64_t id, const NewJob& job, std::int64_t now) {
    Transaction t(db_);
    // Only a row still in preparing changes, so a second submit, or one after discard or recover,
    // does nothing. next_try = MAX(now, send_at), so a send_at of 0 or in the past makes the job
    // due at once. An empty submission id is stored as NULL, which the unique (owner, submission)
    // index allows to repeat.
    prepared(
        "UPDATE jobs SET number = ?2, owner = ?3, pages = ?4, notify = ?5, kill_time = ?6, state = 'queued',"
        " submitted = ?7, next_try = MAX(?7, ?12), fine = ?8, one_d = ?9, report_to = ?10,"
        " submission = NULLIF(?11, ''), priority = ?13, max_tries = ?14, recipient = ?15, mail_proof = ?16 WHERE id = "
        "?1 AND state = 'preparing'")
        .bind(1, id)
        .bind(2, job.number)
        .bind(3, job.owner)
        .bind(4, job.pages)
        .bind(5, job.notify)
        .bind(6, job.kill_time)
        .bind(7, now)
        .bind(8, job.fine ? 1 : 0)
        .bind(9, job.one_dimensional_only ? 1 : 0)
        .bind(10, job.report_to)
        .bind(11, job.submission)
        .bind(12, job.send_at)
        .bind(13, job.priority)
        .bind(14, job.max_tries)
        .bind(15, job.recipient)
        .bind(16, job.mail_proof ? 1 : 0)
        .run();
    t.commit();
}

std::optional<Job> SqliteQueue::submitted_job(std::uint32_t owner, const std::string& submission) {
    // An empty id never matches, because such jobs keep NULL in the column.
    if (submission.empty()) return std::nullopt;
    Use s(prepared(select_submission.c_str()));
    s->bind(1, owner).bind(2, submission);
    if (!s->step()) return std::nullopt;
    // read_job reads the row before Use resets the statement on return.
    return read_job(s.stmt);
}

void SqliteQueue::discard(std::int64_t id) {
    Transaction t(db_);
    prepared("DELETE FROM jobs WHERE id = ?1 AND state = 'preparing'").bind(1, id).run();
    t.commit();
}

// The choice and the marking happen under one write lock, so two ports claiming at once cannot
// take the same job, nor two jobs to one number.
std::optional<Job> SqliteQueue::claim(const std::string& port, std::int64_t now) {
    Transaction t(db_);
    std::optional<Job> found;
    {
        Use s(prepared(select_due.c_str()));
        s->bind(1, now);
        if (s->step()) found = read_job(s.stmt);
    }
    // With no due job, the transaction's destructor rolls it back and nothing has changed.
    if (!found) return found;
    Job& j = *found;
    j.state = JobState::sending;
    // Attempts are numbered from 1 within each job. The job keeps the latest number so that later
    // reports can be matched to the current call.
    ++j.attempt;
    prepared("UPDATE jobs SET state = 'sending', attempt = ?2 WHERE id = ?1").bind(1, j.id).bind(2, j.attempt).run();
    // The call starts after the last confirmed page: with 3 of 5 pages confirmed, it starts at
    // page 4.
    prepared("INSERT INTO attempts (job, n, start, port, first_page) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, j.id)
        .bind(2, j.attempt)
        .bind(3, now)
        .bind(4, port)
        .bind(5, j.pages_confirmed + 1)
        .run();
    t.commit();
    return found;
}

// Unlike claim, this has no time bound. Jobs whose number is in a call are left out, because they
// cannot start until that call ends.
std::optional<std::int64_t> SqliteQueue::next_due() {
    Use s(
        prepared("SELECT MIN(next_try) FROM jobs j WHERE state IN ('queued', 'waiting')"
                 " AND NOT EXISTS (SELECT 1 FROM jobs s WHERE s.state = 'sending' AND s.number = j.number)"));
    if (!s->step() || s->is_null(0)) return std::nullopt;
    return s->integer(0);
}

// Counts numbers, not jobs. Two due jobs to one number make one possible call, since claim never
// starts two calls to the same number.
int SqliteQueue::due_count(std::int64_t now) {
    Use s(
        prepared("SELECT COUNT(DISTINCT number) FROM jobs j WHERE state IN ('queued', 'waiting') AND next_try <= ?1"
                 " AND NOT EXISTS (SELECT 1 FROM jobs s WHERE s.state = 'sending' AND s.number = j.number)"));
    s->bind(1, now);
    return s->step() ? static_cast<int>(s->integer(0)) : 0;
}

// Counted in the database, so reservations are included, unlike the default from jobs(). A state
// text that does not parse is left out.
std::vector<std::pair<JobState, std::int64_t>> SqliteQueue::state_counts() {
    Use s(prepared("SELECT state, COUNT(*) FROM jobs GROUP BY state"));
    std::vector<std::pair<JobState, std::int64_t>> counts;
    while (s->step()) {
        JobState state{};
        if (job_state_from_name(s->text(0), state)) counts.emplace_back(state, s->integer(1));
    }
    return counts;
}

void SqliteQueue::record_connected(std::int64_t job, int attempt) {
    Transaction t(db_);
    // connected = 0 makes a repeated report do nothing, and end = 0 ignores a report for a closed
    // call. The job's tries grow only when the attempt row changed, so each call counts at most
    // one try.
    prepared("UPDATE attempts SET connected = 1 WHERE job = ?1 AND n = ?2 AND connected = 0 AND end = 0")
        .bind(1, job)
        .bind(2, attempt)
        .run();
    if (sqlite3_changes(db_) == 1) prepared("UPDATE jobs SET tries = tries + 1 WHERE id = ?1").bind(1, job).run();
    t.commit();
}

void SqliteQueue::record_page(std::int64_t job, int attempt, int page) {
    // Example: with pages_confirmed 2 of 5, page 3 is counted; page 3 again, page 5 or page 6
    // change nothing.
    Transaction t(db_);
    // Only the page after the last one confirmed counts: a page reported
    // twice, or a report of a call that is no longer this job's, changes
    // nothing.
    prepared(
        "UPDATE jobs SET pages_confirmed = ?3 WHERE id = ?1 AND attempt = ?2 AND state = 'sending'"
        " AND pages_confirmed = ?3 - 1 AND ?3 <= pages")
        .bind(1, job)
        .bind(2, attempt)
        .bind(3, page)
        .run();
    // Each page counted for the job is also added to the call that confirmed it.
    if (sqlite3_changes(db_) == 1)
        prepared("UPDATE attempts SET pages = pages + 1 WHERE job = ?1 AND n = ?2").bind(1, job).bind(2, attempt).run();
    t.commit();
}

void SqliteQueue::record_training(std::int64_t job, int attempt, const std::string& remote, int rate, bool ecm) {
    // A training reported after the call was closed (its end set) changes nothing.
    Transaction t(db_);
    // The first identifier the far end gave is kept: a fallback's training
    // changes the rate and ECM only.
    prepared(
        "UPDATE attempts SET remote = CASE WHEN remote = '' THEN ?3 ELSE remote END, rate = ?4, ecm = ?5"
        " WHERE job = ?1 AND n = ?2 AND end = 0")
        .bind(1, job)
        .bind(2, attempt)
        .bind(3, remote)
        .bind(4, rate)
        .bind(5, ecm ? 1 : 0)
        .run();
    t.commit();
}

// Reads the job and the attempt, and returns the job unchanged unless this attempt is still open
// and is the job's current call. A second finish for the same call, or one after recover closed
// it, does nothing.
Job SqliteQueue::finish_attempt(std::int64_t id, int attempt, CallOutcome outcome, const std::string& reason,
                                const RetryPolicy& policy, std::int64_t now) {
    Transaction t(db_);
    Job j;
    {
        Use s(prepared(select_job.c_str()));
        s->bind(1, id);
        // An unknown job throws, and the empty transaction is rolled back.
        if (!s->step()) throw QueueError("queue: no job " + std::to_string(id), false);
        j = read_job(s.stmt);
    }
    bool open = false;
    {
        Use s(prepared("SELECT end FROM attempts WHERE job = ?1 AND n = ?2"));
        s->bind(1, id).bind(2, attempt);
        open = s->step() && s->integer(0) == 0;
    }
    if (!open || j.state != JobState::sending || j.attempt != attempt) return j;  // already finished
    // A cancel asked for during the call overrides every outcome except delivery.
    if (j.cancel_requested && outcome != CallOutcome::delivered) outcome = CallOutcome::cancelled;
    // Every page confirmed is delivery, whatever the end of the call said.
    if (j.pages > 0 && j.pages_confirmed >= j.pages) outcome = CallOutcome::delivered;
    // Dials are added before the decision because CallCount holds the counters after the call;
    // record_connected has already counted the tries.
    if (outcome_counts_dial(outcome)) ++j.dials;
    RetryPolicy own = policy;
    // A job's own bound replaces only max_tries; max_dials stays the policy's. Example: a job with
    // max_tries 5 lets broken-off calls be retried until the fifth try.
    if (j.max_tries > 0) own.max_tries = j.max_tries;
    const RetryDecision d = decide_after_call(own, CallCount{j.tries, j.dials, j.kill_time}, outcome, now);
    j.state = d.state;
    j.next_try = d.next_try;
    // Example: a busy call whose reason is "line busy" is stored as "busy: line busy".
    j.reason = reason.empty() ? d.reason : d.reason + ": " + reason;
    prepared("UPDATE attempts SET end = ?3, outcome = ?4, reason = ?5 WHERE job = ?1 AND n = ?2")
        .bind(1, id)
        .bind(2, attempt)
        .bind(3, now)
        .bind(4, std::string(call_outcome_name(outcome)))
        .bind(5, reason)
        .run();
    // ended is set only when the decision ends the job and is 0 otherwise, so ended_before sees
    // only jobs that have ended.
    prepared("UPDATE jobs SET state = ?2, next_try = ?3, dials = ?4, reason = ?5, ended = ?6 WHERE id = ?1")
        .bind(1, id)
        .bind(2, std::string(job_state_name(j.state)))
        .bind(3, j.next_try)
        .bind(4, j.dials)
        .bind(5, j.reason)
        .bind(6, job_state_final(j.state) ? now : 0)
        .run();
    t.commit();
    return j;
}

// A job in a call is only flagged. The call's owner stops the call, and finish_attempt or recover
// then makes the job cancelled.
CancelResult SqliteQueue::cancel(std::int64_t id, std::int64_t now) {
    Transaction t(db_);
    JobState state;
    {
        Use s(prepared("SELECT state FROM jobs WHERE id = ?1 AND state <> 'preparing'"));
        s->bind(1, id);
        if (!s->step()) return CancelResult::not_found;
        job_state_from_name(s->text(0), state);
    }
    if (job_state_final(state)) return CancelResult::ended;
    if (state == JobState::sending) {
        prepared("UPDATE jobs SET cancel_requested = 1 WHERE id = ?1").bind(1, id).run();
        t.commit();
        return CancelResult::in_call;
    }
    // ended = now lets ended_before pick the job up for cleanup.
    prepared("UPDATE jobs SET state = 'cancelled', reason = 'cancelled', next_try = ?2, ended = ?2 WHERE id = ?1")
        .bind(1, id)
        .bind(2, now)
        .run();
    t.commit();
    return CancelResult::cancelled;
}

// A done job is told apart from other ended jobs so the caller can say there is nothing to resend.
// A failed or cancelled job is queued with its counters and cancel flag cleared but
// pages_confirmed kept, so its next claim starts after the last confirmed page.
RetryResult SqliteQueue::retry(std::int64_t id, std::int64_t now, std::int64_t kill_time) {
    Transaction t(db_);
    JobState state;
    {
        Use s(prepared("SELECT state FROM jobs WHERE id = ?1 AND state <> 'preparing'"));
        s->bind(1, id);
        if (!s->step()) return RetryResult::not_found;
        job_state_from_name(s->text(0), state);
    }
    if (state == JobState::done) return RetryResult::delivered;
    if (!job_state_final(state)) return RetryResult::not_ended;
    prepared(
        "UPDATE jobs SET state = 'queued', next_try = ?2, kill_time = ?3, tries = 0, dials = 0,"
        " cancel_requested = 0, reason = 'queued again', ended = 0 WHERE id = ?1")
        .bind(1, id)
        .bind(2, now)
        .bind(3, kill_time)
        .run();
    t.commit();
    return RetryResult::queued;
}

// Example: changes that give only priority 9 bind flag ?4 = 1 with value 9 and every other flag 0,
// so every other column keeps its value.
AlterResult SqliteQueue::alter(std::int64_t id, const JobChanges& c) {
    Transaction t(db_);
    JobState state;
    {
        Use s(prepared("SELECT state FROM jobs WHERE id = ?1 AND state <> 'preparing'"));
        s->bind(1, id);
        if (!s->step()) return AlterResult::not_found;
        job_state_from_name(s->text(0), state);
    }
    if (job_state_final(state)) return AlterResult::ended;
    if (state == JobState::sending) return AlterResult::in_call;
    // Each value with a flag that says whether it is given: one statement
    // whatever the change.
    prepared(
        "UPDATE jobs SET next_try = CASE WHEN ?2 THEN ?3 ELSE next_try END,"
        " priority = CASE WHEN ?4 THEN ?5 ELSE priority END,"
        " max_tries = CASE WHEN ?6 THEN ?7 ELSE max_tries END,"
        " kill_time = CASE WHEN ?8 THEN ?9 ELSE kill_time END,"
        " number = CASE WHEN ?10 THEN ?11 ELSE number END WHERE id = ?1")
        .bind(1, id)
        .bind(2, c.next_try ? 1 : 0)
        .bind(3, c.next_try.value_or(0))
        .bind(4, c.priority ? 1 : 0)
        .bind(5, c.priority.value_or(0))
        .bind(6, c.max_tries ? 1 : 0)
        .bind(7, c.max_tries.value_or(0))
        .bind(8, c.kill_time ? 1 : 0)
        .bind(9, c.kill_time.value_or(0))
        .bind(10, c.number ? 1 : 0)
        .bind(11, c.number.value_or(std::string()))
        .run();
    t.commit();
    return AlterResult::altered;
}

// Order matters. Open calls are closed first; then jobs cancelled during their call become
// cancelled; only the jobs still sending are then queued again. Swapping the last two would queue
// cancelled jobs again.
std::vector<std::int64_t> SqliteQueue::recover(std::int64_t now) {
    Transaction t(db_);
    std::vector<std::int64_t> dropped;
    {
        // The ids are read before the DELETE so the caller learns which reservations went.
        Use s(prepared("SELECT id FROM jobs WHERE state = 'preparing'"));
        while (s->step()) dropped.push_back(s->integer(0));
    }
    prepared("DELETE FROM jobs WHERE state = 'preparing'").run();
    prepared(
        "UPDATE attempts SET end = ?1, outcome = 'interrupted', reason = 'kivod ended during the call'"
        " WHERE end = 0")
        .bind(1, now)
        .run();
    // A job cancelled during the call that was cut stays cancelled.
    prepared(
        "UPDATE jobs SET state = 'cancelled', reason = 'cancelled', ended = ?1 WHERE state = 'sending'"
        " AND cancel_requested = 1")
        .bind(1, now)
        .run();
    // These jobs are due at once. Their tries, dials and attempt counter stay as they are, so the
    // next claim numbers its call one higher.
    prepared("UPDATE jobs SET state = 'queued', next_try = ?1, reason = 'interrupted' WHERE state = 'sending'")
        .bind(1, now)
        .run();
    t.commit();
    return dropped;
}

// A reservation reads as absent, as it does in every listing.
std::optional<Job> SqliteQueue::job(std::int64_t id) {
    Use s(prepared(select_job.c_str()));
    s->bind(1, id);
    if (!s->step()) return std::nullopt;
    Job j = read_job(s.stmt);
    if (j.state == JobState::preparing) return std::nullopt;
    return j;
}

std::vector<Job> SqliteQueue::jobs(std::optional<std::uint32_t> owner) {
    std::vector<Job> out;
    Use s(prepared(owner ? select_owner.c_str() : select_all.c_str()));
    if (owner) s->bind(1, *owner);
    while (s->step()) out.push_back(read_job(s.stmt));
    return out;
}

namespace {

// The jobs a list shows: ?1 the owner (-1: everyone), ?2 the search as a
// LIKE pattern ('': none).
const std::string listed_jobs =
    " FROM jobs WHERE state <> 'preparing' AND (?1 < 0 OR owner = ?1) AND (?2 = ''"
    " OR CAST(id AS TEXT) LIKE ?2 ESCAPE '\\' OR number LIKE ?2 ESCAPE '\\' OR recipient LIKE ?2 ESCAPE '\\'"
    " OR state LIKE ?2 ESCAPE '\\' OR reason LIKE ?2 ESCAPE '\\'"
    " OR strftime('%Y-%m-%dT%H:%M:%S', submitted, 'unixepoch', 'localtime') LIKE ?2 ESCAPE '\\')";
// Newest first by id. The page and the count share the same WHERE, so total agrees with what
// paging shows.
const std::string select_page = std::string("SELECT ") + job_columns + listed_jobs + " ORDER BY id DESC LIMIT ?3 OFFSET ?4";
const std::string count_page = "SELECT COUNT(*)" + listed_jobs;
const char* const count_live =
    "SELECT COUNT(*) FROM jobs WHERE state IN ('queued', 'sending', 'waiting') AND (?1 < 0 OR owner = ?1)";

// `text` found anywhere, as a LIKE pattern: its own % _ and \ taken as
// themselves.
std::string like_pattern(const std::string& text) {
    // Example: 50% becomes %50\%%, so the percent sign matches only itself. The backslash is the
    // ESCAPE character in listed_jobs.
    std::string out = "%";
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

}  // namespace

JobPage SqliteQueue::job_page(const JobQuery& query) {
    JobPage page;
    // -1 stands for everyone, since a uint32 uid widened to 64 bits is never negative.
    const std::int64_t owner = query.owner ? static_cast<std::int64_t>(*query.owner) : -1;
    // An empty search binds '', which the WHERE takes as no filter. A search with text is wrapped
    // in % so it matches anywhere, and SQLite's LIKE folds case for ASCII letters only.
    const std::string pattern = query.search.empty() ? std::string() : like_pattern(query.search);
    // Offsets past what SQLite's integers hold can match nothing anyway.
    const auto clamp = [](std::size_t n) { return static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX)); };
    {
        Use s(prepared(select_page.c_str()));
        s->bind(1, owner).bind(2, pattern).bind(3, clamp(query.limit)).bind(4, clamp(query.offset));
        while (s->step()) page.jobs.push_back(read_job(s.stmt));
    }
    {
        Use s(prepared(count_page.c_str()));
        s->bind(1, owner).bind(2, pattern);
        if (s->step()) page.total = static_cast<std::size_t>(s->integer(0));
    }
    {
        Use s(prepared(count_live));
        s->bind(1, owner);
        if (s->step()) page.live = static_cast<std::size_t>(s->integer(0));
    }
    return page;
}

std::vector<Attempt> SqliteQueue::attempts(std::int64_t job) {
    std::vector<Attempt> out;
    Use s(
        prepared("SELECT job, n, start, end, port, first_page, pages, connected, outcome, reason, remote, rate, ecm"
                 " FROM attempts WHERE job = ?1 ORDER BY n"));
    s->bind(1, job);
    while (s->step()) {
        Attempt a;
        a.job = s->integer(0);
        a.number = static_cast<int>(s->integer(1));
        a.start = s->integer(2);
        a.end = s->integer(3);
        a.port = s->text(4);
        a.first_page = static_cast<int>(s->integer(5));
        a.pages = static_cast<int>(s->integer(6));
        a.connected = s->integer(7) != 0;
        // ended is derived, not stored: a call is open while its end column is 0.
        a.ended = a.end != 0;
        // A call still open has an empty outcome text, which leaves the Attempt's default outcome,
        // failed.
        call_outcome_from_name(s->text(8), a.outcome);
        a.reason = s->text(9);
        a.remote = s->text(10);
        a.rate = static_cast<int>(s->integer(11));
        a.ecm = s->integer(12) != 0;
        out.push_back(a);
    }
    return out;
}

namespace {

// The owner column of an entry's scope.
std::int64_t book_owner(bool shared, std::uint32_t owner) { return shared ? -1 : std::int64_t{owner}; }

// Shared entries are stored under owner -1 and read back with owner 0.
BookEntry read_entry(const SqliteStatement& s) {
    BookEntry e;
    e.shared = s.integer(0) < 0;
    e.owner = e.shared ? 0 : static_cast<std::uint32_t>(s.integer(0));
    e.name = s.text(1);
    e.company = s.text(2);
    e.number = s.text(3);
    return e;
}

}  // namespace

// Because of OR IGNORE, an entry whose name key its scope already holds is not added, and the
// result is false.
bool SqliteQueue::add_entry(const BookEntry& e) {
    Transaction t(db_);
    prepared("INSERT OR IGNORE INTO address_book (owner, name_key, name, company, number) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, book_owner(e.shared, e.owner))
        .bind(2, book_name_key(e.name))
        .bind(3, e.name)
        .bind(4, e.company)
        .bind(5, e.number)
        .run();
    const bool added = sqlite3_changes(db_) == 1;
    t.commit();
    return added;
}

// Matches by key or by exact name, and ORDER BY name = ?3 DESC puts an exact match first. An entry
// left on an old key by rekeying can still be removed by its spelling.
bool SqliteQueue::remove_entry(bool shared, std::uint32_t owner, const std::string& name) {
    Transaction t(db_);
    prepared("DELETE FROM address_book WHERE rowid = (SELECT rowid FROM address_book WHERE owner = ?1"
             " AND (name_key = ?2 OR name = ?3) ORDER BY name = ?3 DESC LIMIT 1)")
        .bind(1, book_owner(shared, owner))
        .bind(2, book_name_key(name))
        .bind(3, name)
        .run();
    const bool removed = sqlite3_changes(db_) == 1;
    t.commit();
    return removed;
}

// Uses the same match and the same preference as remove_entry.
std::optional<BookEntry> SqliteQueue::find_entry(bool shared, std::uint32_t owner, const std::string& name) {
    Use s(prepared("SELECT owner, name, company, number FROM address_book WHERE owner = ?1"
                   " AND (name_key = ?2 OR name = ?3) ORDER BY name = ?3 DESC LIMIT 1"));
    s->bind(1, book_owner(shared, owner)).bind(2, book_name_key(name)).bind(3, name);
    if (!s->step()) return std::nullopt;
    return read_entry(s.stmt);
}

// Example: if owner 7 has an entry with the same key as a shared one, 7's entry sorts first,
// because owner = -1 is 0 for it and 1 for the shared entry.
std::vector<BookEntry> SqliteQueue::entries(std::uint32_t owner, std::size_t offset, std::size_t limit) {
    std::vector<BookEntry> out;
    // By name, the asker's own before a shared one of the same name.
    Use s(
        prepared("SELECT owner, name, company, number FROM address_book WHERE owner = ?1 OR owner = -1"
                 " ORDER BY name_key, owner = -1 LIMIT ?2 OFFSET ?3"));
    s->bind(1, owner)
        .bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)))
        .bind(3, static_cast<std::int64_t>(std::min<std::size_t>(offset, INT64_MAX)));
    while (s->step()) out.push_back(read_entry(s.stmt));
    return out;
}

// Counts a single scope: the shared entries or the owner's.
std::size_t SqliteQueue::entry_count(bool shared, std::uint32_t owner) {
    Use s(prepared("SELECT COUNT(*) FROM address_book WHERE owner = ?1"));
    s->bind(1, book_owner(shared, owner));
    return s->step() ? static_cast<std::size_t>(s->integer(0)) : 0;
}

// The candidates are read outside a transaction. The UPDATE tests the state again, so a job
// claimed or cancelled in between is left alone, and the last read returns only jobs that are
// failed now.
std::vector<Job> SqliteQueue::expire(std::int64_t now, int limit) {
    std::vector<std::int64_t> ids;
    {
        Use s(
            prepared("SELECT id FROM jobs WHERE state IN ('queued', 'waiting') AND kill_time > 0 AND kill_time <= ?1"
                     " ORDER BY kill_time, id LIMIT ?2"));
        s->bind(1, now).bind(2, limit);
        while (s->step()) ids.push_back(s->integer(0));
    }
    if (ids.empty()) return {};
    Transaction t(db_);
    for (const std::int64_t id : ids)
        prepared(
            "UPDATE jobs SET state = 'failed', reason = 'not sent before its kill time', ended = ?2"
            " WHERE id = ?1 AND state IN ('queued', 'waiting')")
            .bind(1, id)
            .bind(2, now)
            .run();
    t.commit();
    std::vector<Job> out;
    for (const std::int64_t id : ids)
        if (std::optional<Job> j = job(id); j && j->state == JobState::failed) out.push_back(std::move(*j));
    return out;
}

// A kill time of 0 means none and is left out.
std::optional<std::int64_t> SqliteQueue::next_kill_time() {
    Use s(prepared("SELECT MIN(kill_time) FROM jobs WHERE state IN ('queued', 'waiting') AND kill_time > 0"));
    if (!s->step() || s->is_null(0)) return std::nullopt;
    return s->integer(0);
}

// Served by the ended index. A job queued again by retry has its ended set back to 0 and is not
// listed.
std::vector<std::int64_t> SqliteQueue::ended_before(std::int64_t before, int limit) {
    std::vector<std::int64_t> out;
    Use s(prepared("SELECT id FROM jobs WHERE ended > 0 AND ended < ?1 ORDER BY ended, id LIMIT ?2"));
    s->bind(1, before).bind(2, limit);
    while (s->step()) out.push_back(s->integer(0));
    return out;
}

RemoveResult SqliteQueue::remove(std::int64_t id) {
    Transaction t(db_);
    JobState state;
    {
        Use s(prepared("SELECT state FROM jobs WHERE id = ?1 AND state <> 'preparing'"));
        s->bind(1, id);
        if (!s->step()) return RemoveResult::not_found;
        job_state_from_name(s->text(0), state);
    }
    // A reservation reads as not found here, since only discard and recover remove reservations.
    if (!job_state_final(state)) return RemoveResult::not_ended;
    // Its calls go with it (the attempts' foreign key cascades).
    prepared("DELETE FROM jobs WHERE id = ?1").bind(1, id).run();
    // The job's job_webhooks row goes too, through the same cascade.
    t.commit();
    return RemoveResult::removed;
}

namespace {

// The hash is not selected, so a key that is read back never carries it.
ApiKey read_key(SqliteStatement& s) {
    ApiKey k;
    k.id = s.integer(0);
    k.owner = static_cast<std::uint32_t>(s.integer(1));
    k.name = s.text(2);
    k.scopes = static_cast<unsigned>(s.integer(3));
    k.created = s.integer(4);
    return k;
}

}  // namespace

// The hash column is UNIQUE: inserting the same hash twice fails and throws a StoreError that is
// not temporary.
std::int64_t SqliteQueue::add_key(const ApiKey& key, const std::string& hash) {
    Transaction t(db_);
    prepared("INSERT INTO api_keys (owner, name, scopes, hash, created) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, key.owner)
        .bind(2, key.name)
        .bind(3, key.scopes)
        .bind(4, hash)
        .bind(5, key.created)
        .run();
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    t.commit();
    return id;
}

std::vector<ApiKey> SqliteQueue::keys(std::uint32_t owner) {
    std::vector<ApiKey> out;
    Use s(prepared("SELECT id, owner, name, scopes, created FROM api_keys WHERE owner = ?1 ORDER BY id"));
    s->bind(1, owner);
    while (s->step()) out.push_back(read_key(s.stmt));
    return out;
}

// The owner is part of the match, so one owner cannot revoke another owner's key by its id. The
// result is false when nothing was deleted.
bool SqliteQueue::revoke_key(std::uint32_t owner, std::int64_t id) {
    Transaction t(db_);
    prepared("DELETE FROM api_keys WHERE owner = ?1 AND id = ?2").bind(1, owner).bind(2, id).run();
    const bool revoked = sqlite3_changes(db_) == 1;
    t.commit();
    return revoked;
}

// Found by the hash alone, through the UNIQUE index on hash.
std::optional<ApiKey> SqliteQueue::key_by_hash(const std::string& hash) {
    Use s(prepared("SELECT id, owner, name, scopes, created FROM api_keys WHERE hash = ?1"));
    s->bind(1, hash);
    if (!s->step()) return std::nullopt;
    return read_key(s.stmt);
}

std::int64_t SqliteQueue::add_delivery(const WebhookDelivery& d) {
    Transaction t(db_);
    prepared("INSERT INTO webhook_deliveries (url, what, body, created, tries, next_try, owner)"
             " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind(1, d.url)
        .bind(2, d.what)
        .bind(3, d.body)
        .bind(4, d.created)
        .bind(5, d.tries)
        .bind(6, d.next_try)
        .bind(7, d.owner)
        .run();
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    t.commit();
    return id;
}

// Earliest due first, then by id, at most `limit` of them. An entry stays until remove_delivery,
// so it is returned again while it is still due.
std::vector<WebhookDelivery> SqliteQueue::due_deliveries(std::int64_t now, int limit) {
    std::vector<WebhookDelivery> out;
    Use s(prepared("SELECT id, owner, url, what, body, created, tries, next_try FROM webhook_deliveries"
                   " WHERE next_try <= ?1 ORDER BY next_try, id LIMIT ?2"));
    s->bind(1, now).bind(2, limit);
    while (s->step())
        out.push_back(WebhookDelivery{s->integer(0), s->integer(1), s->text(2), s->text(3), s->text(4),
                                      s->integer(5), static_cast<int>(s->integer(6)), s->integer(7)});
    return out;
}

std::optional<std::int64_t> SqliteQueue::next_delivery() {
    Use s(prepared("SELECT MIN(next_try) FROM webhook_deliveries"));
    if (!s->step() || s->is_null(0)) return std::nullopt;
    return s->integer(0);
}

// The caller supplies the new try count and the next due time; nothing is computed here.
void SqliteQueue::delivery_tried(std::int64_t id, int tries, std::int64_t next_try) {
    Transaction t(db_);
    prepared("UPDATE webhook_deliveries SET tries = ?2, next_try = ?3 WHERE id = ?1")
        .bind(1, id)
        .bind(2, tries)
        .bind(3, next_try)
        .run();
    t.commit();
}

void SqliteQueue::remove_delivery(std::int64_t id) {
    Transaction t(db_);
    prepared("DELETE FROM webhook_deliveries WHERE id = ?1").bind(1, id).run();
    t.commit();
}

// With INSERT OR REPLACE, a second secret for the same owner and url replaces the first.
void SqliteQueue::set_webhook_secret(std::int64_t owner, const std::string& url, const std::string& secret) {
    Transaction t(db_);
    prepared("INSERT OR REPLACE INTO webhook_secrets (owner, url, secret) VALUES (?1, ?2, ?3)")
        .bind(1, owner)
        .bind(2, url)
        .bind(3, secret)
        .run();
    t.commit();
}

std::optional<std::string> SqliteQueue::webhook_secret(std::int64_t owner, const std::string& url) {
    Use s(prepared("SELECT secret FROM webhook_secrets WHERE owner = ?1 AND url = ?2"));
    s->bind(1, owner).bind(2, url);
    if (!s->step()) return std::nullopt;
    return s->text(0);
}

// One URL per job, since job is the primary key. Setting it again replaces it, and the cascade
// deletes it with its job.
void SqliteQueue::set_job_webhook(std::int64_t job, const std::string& url) {
    Transaction t(db_);
    prepared("INSERT OR REPLACE INTO job_webhooks (job, url) VALUES (?1, ?2)").bind(1, job).bind(2, url).run();
    t.commit();
}

std::optional<std::string> SqliteQueue::job_webhook(std::int64_t job) {
    Use s(prepared("SELECT url FROM job_webhooks WHERE job = ?1"));
    s->bind(1, job);
    if (!s->step()) return std::nullopt;
    return s->text(0);
}

}  // namespace kivo
