// How many connections the page serves at once: a cap per client address
// and one in all, kept below the server's threads, so one address that
// opens many slow connections cannot take every thread from the others.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kivo {

// The key of a client's address: an IPv4 address as it is (also when
// mapped into IPv6), an IPv6 address by its /64 network, which one host is
// commonly given whole.
std::string client_address_key(const std::string& address);

class ConnectionLimits {
public:
    ConnectionLimits(std::size_t per_address, std::size_t total);
    // True when a connection from `key` may be served now (and counts it).
    bool admit(const std::string& key);
    // A connection admitted has ended.
    void release(const std::string& key);
    std::size_t open() const;

private:
    const std::size_t per_address_, total_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> counts_;
    std::size_t open_ = 0;
};

}  // namespace kivo
