// Failed logins slowed down per client: a few tries are free, then each
// failure doubles the wait before the next try (capped). A try during the
// wait is refused at once, so no server thread is held by a guesser. At
// most a fixed number of clients is remembered. Tries are also counted in
// all, whatever their address (every 127.x.y.z is a local user's to
// choose): a burst is free, then one try per interval, so new addresses
// buy no guesses.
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
    // Tries from all clients together: a burst, then one per interval.
    static constexpr int default_burst_in_all = 10;
    static constexpr std::chrono::seconds default_interval_in_all{6};

    explicit LoginBackoff(int burst_in_all = default_burst_in_all,
                          std::chrono::seconds interval_in_all = default_interval_in_all)
        : burst_in_all_(burst_in_all), interval_in_all_(interval_in_all) {}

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

    const int burst_in_all_;
    const std::chrono::seconds interval_in_all_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Client> clients_;
    // When the tries in all would be back to none: each try moves it on by
    // the interval; a try is taken while it is less than a burst ahead.
    Clock::time_point all_clear_{};
};

}  // namespace kivo
