/*
 * Every method holds the one mutex while it reads or changes the table, so the server's threads
 * may call them at once. Idle sessions are not swept by a timer: `use` drops an expired one when
 * it is looked up, and `open` sweeps them only when the table is full.
 */
#include "web/web_sessions.h"

#include <iterator>

#include "web/password.h"

namespace kivo {

std::optional<std::string> WebSessions::open(const WebUser& user, Clock::time_point now) {
    const std::string key = web_user_key(user);
    std::lock_guard<std::mutex> hold(mutex_);
    // The user's own sessions: at their share, the least recently used goes.
    std::size_t own = 0;
    auto least_used = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (web_user_key(it->second.user) != key) continue;
        ++own;
        if (least_used == sessions_.end() || it->second.used < least_used->second.used) least_used = it;
    }
    // This runs only when `own` is at least 8, so at least one session matched and `least_used`
    // points at one. With 8 of their own, the oldest goes and the new one makes 8 again.
    if (own >= per_user) sessions_.erase(least_used);
    if (sessions_.size() >= in_all)
        for (auto it = sessions_.begin(); it != sessions_.end();)
            it = now - it->second.used > idle ? sessions_.erase(it) : std::next(it);
    // Still 1000 after the sweep means every session was used within 12 hours, so the sign-in is
    // refused.
    if (sessions_.size() >= in_all) return std::nullopt;
    std::string id = random_hex(32);
    sessions_[id] = WebSession{random_hex(32), now, user};
    return id;
}

std::optional<WebSession> WebSessions::use(const std::string& id, Clock::time_point now) {
    if (id.empty()) return std::nullopt;
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    // An expired session is erased here, so a later lookup of the same id also fails.
    if (now - it->second.used > idle) {
        sessions_.erase(it);
        return std::nullopt;
    }
    it->second.used = now;
    return it->second;
}

void WebSessions::close(const std::string& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    sessions_.erase(id);
}

std::size_t WebSessions::size() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return sessions_.size();
}

}  // namespace kivo
