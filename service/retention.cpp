/*
 * Removes received faxes and ended jobs, either one at a time on request or in bounded cleanup
 * rounds. cleanup_round spends a single budget of removals, first on jobs the store lists as ended
 * before the cutoff, then on received fax folders whose names read as an older time.
 * Retention::run calls it when its timer is due and runs it again at once while a round reports
 * more. It sums the counts of those rounds into one log line, then waits a day.
 */
#include "service/retention.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/wall_clock.h"
#include "service/log_line.h"
#include "service/received_fax.h"
#include "service/state_layout.h"

namespace kivo {

namespace {

// The cutoff is this times the days kept: 90 days is 7,776,000 seconds before now.
constexpr std::int64_t day_seconds = 24 * 60 * 60;

// Digits at `at` read as a number; false when one is no digit.
bool digits(const std::string& s, std::size_t at, std::size_t count, int& value) {
    // No bounds are checked here; received_fax_time checks the name's length before reading any
    // field. "0742" from 0 with count 4 gives 742.
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// The received faxes older than `before`, oldest first, at most `limit`.
std::vector<std::string> old_faxes(const std::string& state, std::int64_t before, std::size_t limit) {
    std::vector<std::string> old;
    std::error_code ec;
    // A folder that cannot be read sets ec and ends the loop at once, so the round finds no faxes
    // instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(received_folder(state), ec)) {
        const std::string name = e.path().filename().string();
        const std::optional<std::int64_t> t = received_fax_time(name);
        // Stray files, and folders whose names are not times, are left alone.
        if (t && *t < before && e.is_directory(ec)) old.push_back(name);
    }
    // Names sort as their times; the oldest go first when the bound cuts.
    std::sort(old.begin(), old.end());
    if (old.size() > limit) old.resize(limit);
    return old;
}

// How long a kind is kept, for the cleanup's line.
std::string kept_text(int days) {
    // 3 gives "kept 3 days", 1 gives "kept 1 day", and 0 or less gives "kept for ever", as a
    // setting of 0 removes nothing.
    return days > 0 ? "kept " + std::to_string(days) + " day" + (days == 1 ? "" : "s") : "kept for ever";
}

}  // namespace

std::optional<std::int64_t> received_fax_time(const std::string& name) {
    // "YYYY-MM-DD_HHMMSS", then nothing or "-N".
    constexpr std::size_t length = 17;
    // The fixed part needs its dashes at 4 and 7 and the underscore at 10, besides passing
    // is_call_folder_name.
    if (!is_call_folder_name(name) || name.size() < length || name[4] != '-' || name[7] != '-' || name[10] != '_')
        return std::nullopt;
    // A tail is taken only as a dash followed by at least one digit: "2026-12-13_074905-2" passes,
    // while a bare trailing "-" or "-x" does not.
    if (name.size() > length && (name[length] != '-' || name.size() == length + 1 ||
                                 name.find_first_not_of("0123456789", length + 1) != std::string::npos))
        return std::nullopt;
    int year, month, day, hour, minute, second;
    // Each field must be all digits; their ranges are not checked here, and the result is whatever
    // local_time_seconds gives for them.
    if (!digits(name, 0, 4, year) || !digits(name, 5, 2, month) || !digits(name, 8, 2, day) ||
        !digits(name, 11, 2, hour) || !digits(name, 13, 2, minute) || !digits(name, 15, 2, second))
        return std::nullopt;
    return local_time_seconds(year, month, day, hour, minute, second);
}

bool remove_received_fax(const std::string& state, const std::string& name) {
    // The name is refused unless it is a call folder's name, before it is joined to the state
    // folder.
    if (!is_call_folder_name(name)) return false;
    const std::string folder = received_fax_folder(state, name);
    std::error_code ec;
    // symlink_status does not follow a link, so a symbolic link counts as no fax and nothing it
    // points to is removed.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return false;
    // True only when something was removed and no error was set; a removal that stopped partway
    // returns false.
    return std::filesystem::remove_all(folder, ec) > 0 && !ec;
}

RemoveResult remove_ended_job(Queue& queue, const std::string& state, std::int64_t id) {
    const RemoveResult r = queue.remove(id);
    // The row goes first: a folder left by a failed removal is only space,
    // while a row without its folder would be a job without its pages.
    if (r == RemoveResult::removed) {
        std::error_code ec;
        // An error here is ignored: the job has already left the store.
        std::filesystem::remove_all(job_folder(state, id), ec);
    }
    return r;
}

CleanupCount cleanup_round(Queue& queue, const RetentionSettings& settings, std::int64_t now, int max_items) {
    CleanupCount count;
    // A negative bound counts as zero.
    std::size_t budget = static_cast<std::size_t>(std::max(max_items, 0));
    if (settings.keep_jobs_days > 0) {
        // 90 days kept at now 10,000,000 gives a cutoff of 2,224,000.
        const std::int64_t before = now - settings.keep_jobs_days * day_seconds;
        for (const std::int64_t id : queue.ended_before(before, static_cast<int>(budget)))
            if (remove_ended_job(queue, settings.state, id) == RemoveResult::removed) ++count.jobs;
        // Only removed jobs spend the budget. With 200 allowed and 150 removed, 50 remain for
        // faxes; with 200 removed, none remain, the faxes wait and more is set.
        budget -= std::min<std::size_t>(budget, static_cast<std::size_t>(count.jobs));
        if (budget == 0) count.more = true;
    }
    if (settings.keep_received_days > 0 && budget > 0) {
        const std::int64_t before = now - settings.keep_received_days * day_seconds;
        const std::vector<std::string> old = old_faxes(settings.state, before, budget);
        for (const std::string& name : old)
            if (remove_received_fax(settings.state, name)) ++count.faxes;
        // A list that filled the remaining budget may have been cut, so another round follows; if
        // that round finds none, the cleanup ends there.
        if (old.size() == budget) count.more = true;
    }
    return count;
}

Retention::Retention(Queue& queue, RetentionSettings settings, Clock now_ms,
                     std::function<void(bool jobs, bool faxes)> changed)
    : queue_(queue), settings_(std::move(settings)), now_ms_(std::move(now_ms)), changed_(std::move(changed)) {
    // The first round is due a few seconds after the start, not a day later.
    next_ms_ = now_ms_() + first_delay_ms;
}

int Retention::next_ms() const {
    // With both kinds kept for ever there is no timer at all.
    if (settings_.keep_received_days <= 0 && settings_.keep_jobs_days <= 0) return -1;
    // Clamped to 0 through one day, so a due time already past gives 0.
    return static_cast<int>(std::clamp<std::int64_t>(next_ms_ - now_ms_(), 0, day_ms));
}

void Retention::run() {
    // Safe to call on every loop turn: it acts only at 0, never at -1 or while waiting.
    if (next_ms() != 0) return;
    const std::int64_t now = now_ms_();
    CleanupCount round;
    try {
        // The clock gives milliseconds and the round takes seconds.
        round = cleanup_round(queue_, settings_, now / 1000, round_items);
    } catch (const StoreError& e) {
        say("kivod: cleanup: %s; tried again in a minute", e.what());
        // total_ keeps the earlier rounds' counts, so the retry continues the same cleanup and its
        // log line.
        next_ms_ = now + refused_delay_ms;
        return;
    }
    total_.faxes += round.faxes;
    total_.jobs += round.jobs;
    if (changed_ && (round.faxes > 0 || round.jobs > 0)) changed_(round.jobs > 0, round.faxes > 0);
    if (round.more) {
        // Due again at once: the loop serves whatever waits, then runs the next round.
        next_ms_ = now;
        return;
    }
    say("kivod: cleanup: %d received fax%s (%s) and %d ended job%s (%s) removed", total_.faxes,
        total_.faxes == 1 ? "" : "es", kept_text(settings_.keep_received_days).c_str(), total_.jobs,
        total_.jobs == 1 ? "" : "s", kept_text(settings_.keep_jobs_days).c_str());
    // Reset so that the next day's line counts only its own cleanup.
    total_ = CleanupCount{};
    next_ms_ = now + day_ms;
}

}  // namespace kivo
