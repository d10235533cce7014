// How long kivod keeps received faxes and ended jobs, and their removal:
// by the owner's request (one fax or one job) and by the daily cleanup,
// which takes away those older than KeepReceivedDays and KeepJobsDays.
// A cleanup works in bounded rounds, each a few hundred removals at most,
// so that a backlog of years never holds up kivod's loop: the next round
// follows at once, after the loop has served what came meanwhile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "queue/queue.h"

namespace kivo {

struct RetentionSettings {
    std::string state;            // the state folder
    int keep_received_days = 90;  // KeepReceivedDays; 0 keeps them for ever
    int keep_jobs_days = 90;      // KeepJobsDays; 0 keeps them for ever
};

// The time (seconds since the epoch) of the call a received fax's folder
// is named after ("2026-12-13_074905", "-2" after it for a second call in
// that second), read as local time; nothing for any other name.
std::optional<std::int64_t> received_fax_time(const std::string& name);

// The received fax `name` (a call folder's name, never a path) and its
// files removed; false when there was no such fax.
bool remove_received_fax(const std::string& state, const std::string& name);

// An ended job taken out of the store, then its folder removed. A job that
// has not ended is left as it is. Throws StoreError as the store does.
RemoveResult remove_ended_job(Queue& queue, const std::string& state, std::int64_t id);

struct CleanupCount {
    int faxes = 0;      // received faxes removed
    int jobs = 0;       // ended jobs removed
    bool more = false;  // the bound was reached: more are due
};

// One round at `now` (seconds): at most `max_items` removed, oldest first.
CleanupCount cleanup_round(Queue& queue, const RetentionSettings& settings, std::int64_t now, int max_items);

// The cleanup on kivod's loop: once shortly after the start, then once a
// day, each in rounds until nothing old is left; one log line per cleanup.
class Retention {
public:
    using Clock = std::function<std::int64_t()>;  // milliseconds since the epoch
    // `changed(jobs, faxes)` runs after a round that removed any.
    Retention(Queue& queue, RetentionSettings settings, Clock now_ms,
              std::function<void(bool jobs, bool faxes)> changed);

    // Milliseconds until the next round, -1 when nothing is ever removed.
    int next_ms() const;
    // Runs a round when one is due.
    void run();
    // How long things are kept from now on (kivo.cfg read again): a
    // cleanup follows shortly, so that a shorter time takes effect today.
    void set_days(int keep_received_days, int keep_jobs_days) {
        settings_.keep_received_days = keep_received_days;
        settings_.keep_jobs_days = keep_jobs_days;
        next_ms_ = std::min(next_ms_, now_ms_() + first_delay_ms);
    }

    static constexpr std::int64_t first_delay_ms = 5000;
    static constexpr std::int64_t day_ms = 24LL * 60 * 60 * 1000;
    // A store that refused a round is tried again after this.
    static constexpr std::int64_t refused_delay_ms = 60 * 1000;
    static constexpr int round_items = 200;

private:
    Queue& queue_;
    RetentionSettings settings_;
    Clock now_ms_;
    std::function<void(bool, bool)> changed_;
    std::int64_t next_ms_ = 0;  // when the next round is due
    CleanupCount total_;        // of the cleanup under way
};

}  // namespace kivo
