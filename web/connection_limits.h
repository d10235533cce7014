// How many connections the page serves at once: a cap per client address
// and one in all, kept below the server's threads, so one address that
// opens many slow connections cannot take every thread from the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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

// The connections the page serves, each either waiting for a request's
// headers or busy with a request. An address has a cap and so has the
// whole; when a new connection finds its address (or the whole) full, the
// connection there that has waited longest for its headers (a slow or an
// idle one) is ended to make room, so a client that opens connections
// and sends nothing holds no place that another needs; only connections
// busy with a request are kept. Every local user comes from 127.0.0.1: a
// signed-in user's requests are counted per user as well, so one user's
// requests under way (uploads, event streams) leave room for the others.
class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    struct Caps {
        std::size_t per_address;
        std::size_t total;
        std::size_t per_user;  // requests under way per signed-in user
    };
    // `end` ends a connection to make room (shutdown(2) of its socket, on
    // which its thread stops waiting); it is called with the table held, so
    // the socket is not yet closed and its number not yet given again.
    ConnectionTable(Caps caps, std::function<void(int fd)> end);

    // A new connection from `address` (client_address_key) on socket `fd`;
    // its id, or 0 when it is turned away.
    std::uint64_t admit(const std::string& address, int fd, Clock::time_point now);
    // Its request's headers are in: busy for `user` (web_user_key; empty
    // when nobody is signed in). False when that user has their share of
    // requests under way already: the request is turned away.
    bool busy(std::uint64_t id, const std::string& user);
    // Its answer is out: it waits for the next request's headers from `now`.
    void waiting(std::uint64_t id, Clock::time_point now);
    void release(std::uint64_t id);
    std::size_t open() const;

private:
    struct Connection {
        std::string address;
        int fd = -1;
        bool busy = false;
        Clock::time_point since;  // waiting for headers since
        std::string user;         // counted against this user's share
    };
    // The connection to end for room among those of `address` (all when
    // empty): the one waiting longest; end() when none waits.
    std::map<std::uint64_t, Connection>::iterator longest_waiting(const std::string& address);
    void forget(std::map<std::uint64_t, Connection>::iterator it);

    const Caps caps_;
    const std::function<void(int)> end_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Connection> connections_;
    std::unordered_map<std::string, std::size_t> per_address_, per_user_;
    std::uint64_t next_id_ = 1;
};

}  // namespace kivo
