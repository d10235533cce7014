/*
 * Rate-limits log lines per kind: take decides each line, due reports and closes windows that are
 * over, and next_due_ms tells the caller when due is next worth calling. All three share windows_,
 * which maps each kind to the start of its window and its logged and dropped counts.
 */
#include "settings/log_limit.h"

#include <iterator>

namespace kivo {

bool LogLimit::take(const std::string& kind, std::int64_t now_ms) {
    auto it = windows_.find(kind);
    // Only expired windows with no drops are purged; windows with drops stay until due reports
    // them. If the map is still full, the line counts under other_log_kinds, an entry that may
    // make the map one larger than max_kinds.
    if (it == windows_.end()) {
        // Windows over with nothing dropped make room for new kinds first.
        if (windows_.size() >= policy_.max_kinds)
            for (auto old = windows_.begin(); old != windows_.end();)
                old = now_ms - old->second.start_ms >= policy_.window_ms && old->second.dropped == 0
                          ? windows_.erase(old)
                          : std::next(old);
        const bool room = windows_.size() < policy_.max_kinds;
        it = windows_.find(room ? kind : std::string(other_log_kinds));
        if (it == windows_.end()) it = windows_.emplace(room ? kind : other_log_kinds, Window{now_ms, 0, 0}).first;
    }
    Window& w = it->second;
    if (now_ms - w.start_ms >= policy_.window_ms && w.dropped == 0) w = Window{now_ms, 0, 0};
    if (w.logged < policy_.lines_per_window && now_ms - w.start_ms < policy_.window_ms) {
        ++w.logged;
        return true;
    }
    ++w.dropped;
    return false;
}

std::vector<LogLimit::Dropped> LogLimit::due(std::int64_t now_ms) {
    std::vector<Dropped> out;
    for (auto it = windows_.begin(); it != windows_.end();) {
        const Window& w = it->second;
        if (now_ms - w.start_ms < policy_.window_ms) {
            ++it;
            continue;
        }
        if (w.dropped > 0) out.push_back(Dropped{it->first, w.dropped, now_ms - w.start_ms});
        it = windows_.erase(it);
    }
    return out;
}

std::int64_t LogLimit::next_due_ms() const {
    std::int64_t next = -1;
    for (const auto& [kind, w] : windows_)
        if (w.dropped > 0 && (next < 0 || w.start_ms + policy_.window_ms < next)) next = w.start_ms + policy_.window_ms;
    return next;
}

}  // namespace kivo
