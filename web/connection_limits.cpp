/*
 * Counts the web page's connections so that neither one client address nor the whole server goes
 * past its cap. ConnectionLimits simply refuses a connection when it is full. ConnectionTable
 * instead ends the connection that has waited longest for its headers to make room. A table
 * connection goes through admit, busy when its headers arrive, waiting after each answer, and
 * release at its end; a user's share is held only between busy and waiting. Each class guards its
 * counts with its own mutex.
 */
#include "web/connection_limits.h"

#include <arpa/inet.h>

#include <cstring>

namespace kivo {

std::string client_address_key(const std::string& address) {
    in6_addr a6{};
    // Text that is not an IPv6 address, such as a plain IPv4 address, is used as the key
    // unchanged.
    if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return address;
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        in_addr a4{};
        // The last four bytes of ::ffff:a.b.c.d hold the IPv4 address, so such a client counts
        // together with those connecting over IPv4.
        std::memcpy(&a4, &a6.s6_addr[12], sizeof a4);
        return inet_ntop(AF_INET, &a4, text, sizeof text) != nullptr ? std::string(text) : address;
    }
    // Zeroing the interface half puts one /64 under one key: 2001:db8::1 and 2001:db8::2 both
    // become "2001:db8::/64".
    std::memset(&a6.s6_addr[8], 0, 8);
    if (inet_ntop(AF_INET6, &a6, text, sizeof text) == nullptr) return address;
    return std::string(text) + "/64";
}

ConnectionLimits::ConnectionLimits(std::size_t per_address, std::size_t total)
    : per_address_(per_address), total_(total) {}

bool ConnectionLimits::admit(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The total is checked before the address's count is looked up.
    if (open_ >= total_) return false;
    std::size_t& n = counts_[key];
    if (n >= per_address_) return false;
    ++n;
    ++open_;
    return true;
}

void ConnectionLimits::release(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = counts_.find(key);
    // A key that has no count is ignored, and open_ is left as it is.
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
    --open_;
}

std::size_t ConnectionLimits::open() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return open_;
}

ConnectionTable::ConnectionTable(Caps caps, std::function<void(int)> end) : caps_(caps), end_(std::move(end)) {}

std::map<std::uint64_t, ConnectionTable::Connection>::iterator ConnectionTable::longest_waiting(
    const std::string& address) {
    auto found = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        // A busy connection is never a candidate; only one waiting for headers may be ended for
        // room.
        if (it->second.busy || (!address.empty() && it->second.address != address)) continue;
        if (found == connections_.end() || it->second.since < found->second.since) found = it;
    }
    return found;
}

void ConnectionTable::forget(std::map<std::uint64_t, Connection>::iterator it) {
    const auto down = [](std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
        const auto c = counts.find(key);
        if (c != counts.end() && --c->second == 0) counts.erase(c);
    };
    down(per_address_, it->second.address);
    if (!it->second.user.empty()) down(per_user_, it->second.user);
    connections_.erase(it);
}

std::uint64_t ConnectionTable::admit(const std::string& address, int fd, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto of_address = per_address_.find(address);
    const bool address_full = of_address != per_address_.end() && of_address->second >= caps_.per_address;
    if (address_full || connections_.size() >= caps_.total) {
        // When the address is full, only its own connections are candidates; when only the total
        // is full, any waiting connection is.
        const auto room = longest_waiting(address_full ? address : std::string());
        if (room == connections_.end()) return 0;
        // The socket is shut while the mutex is held and before its entry is forgotten, so its
        // number cannot be handed to a new connection in between.
        end_(room->second.fd);
        forget(room);
    }
    // Ids start at 1 and only grow, which leaves 0 free to mean "turned away".
    const std::uint64_t id = next_id_++;
    connections_[id] = Connection{address, fd, false, now, {}};
    ++per_address_[address];
    return id;
}

bool ConnectionTable::busy(std::uint64_t id, const std::string& user) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return true;  // ended for room; its socket is shut already
    it->second.busy = true;
    if (user.empty()) return true;
    std::size_t& n = per_user_[user];
    // The connection stays marked busy even when the user's share is full; the caller turns the
    // request away.
    if (n >= caps_.per_user) return false;
    ++n;
    it->second.user = user;
    return true;
}

void ConnectionTable::waiting(std::uint64_t id, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // Gives back the user's share taken in busy, so a user is counted only for requests under way.
    if (!it->second.user.empty()) {
        const auto c = per_user_.find(it->second.user);
        if (c != per_user_.end() && --c->second == 0) per_user_.erase(c);
        it->second.user.clear();
    }
    it->second.busy = false;
    it->second.since = now;
}

void ConnectionTable::release(std::uint64_t id) {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = connections_.find(id);
    if (it != connections_.end()) forget(it);
}

std::size_t ConnectionTable::open() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return connections_.size();
}

}  // namespace kivo
