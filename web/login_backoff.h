// Failed logins slowed down per client: a few tries are free, then each
// failure doubles the wait before the next try (capped). A try during the
// wait is refused at once, so no server thread is held by a guesser. At
// most a fixed number of clients is remembered.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kivo {

class LoginBackoff {
public:
    using Clock = std::chrono::steady_clock;
    // Tries without a wait, the longest wait, the clients remembered.
    static constexpr int free_tries = 3;
    static constexpr std::chrono::seconds longest_wait{300};
    static constexpr std::size_t max_clients = 4096;

    // Zero when `client` may try now; the try is counted as failed until
    // succeeded() says otherwise, so tries made side by side count too.
    // Otherwise the seconds left to wait (at least 1).
    long attempt(const std::string& client, Clock::time_point now);
    // A right password: the client's failures are forgotten.
    void succeeded(const std::string& client);
    std::size_t clients() const;

private:
    struct Client {
        int failures = 0;
        Clock::time_point until;  // no try before this
        Clock::time_point last;   // the last try
    };
    void make_room(Clock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Client> clients_;
};

}  // namespace kivo
