#include "sippeer/lossy_link.h"

namespace kivo::sippeer {

// A burst is drawn only at a datagram not already lost: with p the chance
// at each draw and n the burst, the share lost is p n / (p n + 1 - p).
// Solved for p, that share is `loss`.
LossDraw::LossDraw(double loss, int burst, std::mt19937& random)
    : start_(loss >= 1 ? 1 : loss / (burst * (1 - loss) + loss)), burst_(burst), random_(random) {}

bool LossDraw::lose() {
    if (left_ == 0 && start_ > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < start_) left_ = burst_;
    if (left_ == 0) return false;
    --left_;
    return true;
}

LossyLink::LossyLink(double loss, int burst, int jitter_ms, unsigned seed, Send send)
    : random_(seed), draw_(loss, burst, random_), jitter_ms_(jitter_ms), send_(std::move(send)) {}

void LossyLink::send(const uint8_t* data, std::size_t size, uint64_t now_ms) {
    if (draw_.lose()) {
        ++dropped_;
        return;
    }
    ++sent_;
    uint64_t delay = jitter_ms_ > 0 ? std::uniform_int_distribution<int>(0, jitter_ms_)(random_) : 0;
    if (delay == 0) {
        send_(data, size);
        return;
    }
    held_.emplace(std::make_pair(now_ms + delay, given_++), std::vector<uint8_t>(data, data + size));
}

void LossyLink::release(uint64_t now_ms) {
    while (!held_.empty() && held_.begin()->first.first <= now_ms) {
        auto first = held_.begin();
        send_(first->second.data(), first->second.size());
        held_.erase(first);
    }
}

}  // namespace kivo::sippeer
