// The network as the peer makes it for its media: each datagram it sends is
// dropped at a set rate (alone or in bursts) or held back a random while,
// so that the far end meets loss and jitter as on a poor IP line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace kivo::sippeer {

// Whether each datagram is lost. Losses come in bursts of `burst` datagrams
// in a row; a burst starts just often enough that the share lost over a
// long run is `loss`.
class LossDraw {
public:
    LossDraw(double loss, int burst, std::mt19937& random);
    bool lose();

private:
    double start_;  // chance that a burst starts at a datagram sent
    int burst_;
    int left_ = 0;  // still to lose of the current burst
    std::mt19937& random_;
};

class LossyLink {
public:
    using Send = std::function<void(const uint8_t* data, std::size_t size)>;
    LossyLink(double loss, int burst, int jitter_ms, unsigned seed, Send send);

    // Sends data now, later, or never. now_ms: a monotonic clock in ms.
    void send(const uint8_t* data, std::size_t size, uint64_t now_ms);
    // Sends what was held back and is due by now_ms.
    void release(uint64_t now_ms);
    // Forgets what is held: the media it was for has ended.
    void clear() { held_.clear(); }

    long sent() const { return sent_; }
    long dropped() const { return dropped_; }

private:
    std::mt19937 random_;
    LossDraw draw_;
    int jitter_ms_;
    Send send_;
    // Held datagrams by the time they are due; the number keeps those due
    // at the same time in the order they were given.
    std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> held_;
    uint64_t given_ = 0;
    long sent_ = 0;
    long dropped_ = 0;
};

}  // namespace kivo::sippeer
