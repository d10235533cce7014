#include "web/login_backoff.h"

#include <algorithm>

namespace kivo {

namespace {
// A client whose wait is over and who has not tried for this long starts
// afresh when room is needed.
constexpr auto forget_after = std::chrono::hours(1);
}  // namespace

long LoginBackoff::attempt(const std::string& client, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = clients_.find(client);
    if (it != clients_.end() && now < it->second.until) {
        const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now).count();
        return std::max<long>(1, static_cast<long>(left));
    }
    const Clock::time_point clear = std::max(all_clear_, now);
    const auto ahead = clear - now;
    if (ahead > (burst_in_all_ - 1) * interval_in_all_) {
        const auto over = ahead - (burst_in_all_ - 1) * interval_in_all_;
        const auto left = std::chrono::ceil<std::chrono::seconds>(over).count();
        return std::max<long>(1, static_cast<long>(left));
    }
    all_clear_ = clear + interval_in_all_;
    if (it == clients_.end()) {
        if (clients_.size() >= max_clients) make_room(now);
        it = clients_.emplace(client, Client{}).first;
    }
    Client& c = it->second;
    c.failures = std::min(c.failures + 1, free_tries + 30);
    c.last = now;
    if (c.failures >= free_tries) {
        const int doublings = std::min(c.failures - free_tries, 20);
        c.until = now + std::min<std::chrono::seconds>(std::chrono::seconds(1L << doublings), longest_wait);
    }
    return 0;
}

void LoginBackoff::succeeded(const std::string& client) {
    std::lock_guard<std::mutex> hold(mutex_);
    clients_.erase(client);
    // A right password was no guess.
    all_clear_ -= interval_in_all_;
}

std::size_t LoginBackoff::clients() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return clients_.size();
}

// Clients long quiet are forgotten; if none is, the one whose wait ends
// first (the one least held back) makes room.
void LoginBackoff::make_room(Clock::time_point now) {
    for (auto it = clients_.begin(); it != clients_.end();)
        it = (now >= it->second.until && now - it->second.last > forget_after) ? clients_.erase(it) : std::next(it);
    if (clients_.size() < max_clients) return;
    const auto first = std::min_element(clients_.begin(), clients_.end(),
                                        [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    clients_.erase(first);
}

}  // namespace kivo
