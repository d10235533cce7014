#include "web/connection_limits.h"

#include <arpa/inet.h>

#include <cstring>

namespace kivo {

std::string client_address_key(const std::string& address) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return address;
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        in_addr a4{};
        std::memcpy(&a4, &a6.s6_addr[12], sizeof a4);
        return inet_ntop(AF_INET, &a4, text, sizeof text) != nullptr ? std::string(text) : address;
    }
    std::memset(&a6.s6_addr[8], 0, 8);
    if (inet_ntop(AF_INET6, &a6, text, sizeof text) == nullptr) return address;
    return std::string(text) + "/64";
}

ConnectionLimits::ConnectionLimits(std::size_t per_address, std::size_t total)
    : per_address_(per_address), total_(total) {}

bool ConnectionLimits::admit(const std::string& key) {
    std::lock_guard<std::mutex> hold(mutex_);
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
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
    --open_;
}

std::size_t ConnectionLimits::open() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return open_;
}

}  // namespace kivo
