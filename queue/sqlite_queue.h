// The job store in one SQLite file: WAL with full sync, so that a
// committed change survives a crash or a power cut, one transaction per
// change, a schema version, and prepared statements only (no statement is
// ever built from a value).
#pragma once

#include <memory>
#include <string>

#include "queue/address_book_store.h"
#include "queue/api_key_store.h"
#include "queue/queue.h"
#include "queue/webhook_store.h"

struct sqlite3;

namespace kivo {

class SqliteStatement;

using QueueError = StoreError;

class SqliteQueue : public Queue, public AddressBookStore, public ApiKeyStore, public WebhookStore {
public:
    // Opens (creating when missing) the database at `path`. Throws
    // QueueError when it cannot, or when it was made by a newer kivod.
    // A write lock another program holds is waited for a short while only
    // (see busy_wait_ms): the change then fails as temporary, so that one
    // admin's open transaction never stalls the caller for long. A store
    // whose file, -wal or -shm file this process can not write is refused
    // here, by name.
    explicit SqliteQueue(const std::string& path);
    ~SqliteQueue() override;
    SqliteQueue(const SqliteQueue&) = delete;
    SqliteQueue& operator=(const SqliteQueue&) = delete;

    std::int64_t reserve(std::uint32_t owner, std::int64_t now) override;
    void submit(std::int64_t id, const NewJob& job, std::int64_t now) override;
    std::optional<Job> submitted_job(std::uint32_t owner, const std::string& submission) override;
    void discard(std::int64_t id) override;
    std::optional<Job> claim(const std::string& port, std::int64_t now) override;
    std::optional<std::int64_t> next_due() override;
    int due_count(std::int64_t now) override;
    std::vector<std::pair<JobState, std::int64_t>> state_counts() override;
    void record_connected(std::int64_t job, int attempt) override;
    void record_page(std::int64_t job, int attempt, int page) override;
    void record_training(std::int64_t job, int attempt, const std::string& remote, int rate, bool ecm) override;
    Job finish_attempt(std::int64_t job, int attempt, CallOutcome outcome, const std::string& reason,
                       const RetryPolicy& policy, std::int64_t now) override;
    CancelResult cancel(std::int64_t id, std::int64_t now) override;
    RetryResult retry(std::int64_t id, std::int64_t now, std::int64_t kill_time) override;
    AlterResult alter(std::int64_t id, const JobChanges& changes) override;
    std::vector<std::int64_t> recover(std::int64_t now) override;
    std::optional<Job> job(std::int64_t id) override;
    std::vector<Job> jobs(std::optional<std::uint32_t> owner) override;
    JobPage job_page(const JobQuery& query) override;
    std::vector<Attempt> attempts(std::int64_t job) override;
    std::vector<std::int64_t> ended_before(std::int64_t before, int limit) override;
    RemoveResult remove(std::int64_t id) override;
    std::vector<Job> expire(std::int64_t now, int limit) override;
    std::optional<std::int64_t> next_kill_time() override;

    bool add_entry(const BookEntry& entry) override;
    bool remove_entry(bool shared, std::uint32_t owner, const std::string& name) override;
    std::optional<BookEntry> find_entry(bool shared, std::uint32_t owner, const std::string& name) override;
    std::vector<BookEntry> entries(std::uint32_t owner, std::size_t offset, std::size_t limit) override;
    std::size_t entry_count(bool shared, std::uint32_t owner) override;

    std::int64_t add_key(const ApiKey& key, const std::string& hash) override;
    std::vector<ApiKey> keys(std::uint32_t owner) override;
    bool revoke_key(std::uint32_t owner, std::int64_t id) override;
    std::optional<ApiKey> key_by_hash(const std::string& hash) override;

    std::int64_t add_delivery(const WebhookDelivery& delivery) override;
    std::vector<WebhookDelivery> due_deliveries(std::int64_t now, int limit) override;
    std::optional<std::int64_t> next_delivery() override;
    void delivery_tried(std::int64_t id, int tries, std::int64_t next_try) override;
    void remove_delivery(std::int64_t id) override;
    void set_webhook_secret(std::int64_t owner, const std::string& url, const std::string& secret) override;
    std::optional<std::string> webhook_secret(std::int64_t owner, const std::string& url) override;
    void set_job_webhook(std::int64_t job, const std::string& url) override;
    std::optional<std::string> job_webhook(std::int64_t job) override;

    // The schema version this build writes; an older database is brought
    // up to it when opened (2: a job's report address; 4: its priority
    // and own bound on tries; 5: the address book, and the name a job's
    // number was chosen by; 6: when a job ended; 7: what each call learnt
    // of the far end).
    static constexpr int schema_version = 7;
    // How long one attempt at the write lock waits, and how many attempts
    // a change makes before it fails as temporary.
    static constexpr int busy_wait_ms = 250;
    static constexpr int lock_attempts = 3;

private:
    SqliteStatement& prepared(const char* sql);
    void migrate();
    void rekey_address_book();
    static int on_busy(void* self, int count);

    sqlite3* db_ = nullptr;
    int busy_waited_us_ = 0;  // within the present wait for the lock
    struct Cache;
    std::unique_ptr<Cache> cache_;
};

}  // namespace kivo
