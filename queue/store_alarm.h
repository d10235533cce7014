// What the log says of a store that refuses writes: one line when it
// starts refusing ("the store can not be written: REASON") and one when it
// takes writes again, not a line per refused change.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace kivo {

class StoreAlarm {
public:
    explicit StoreAlarm(std::function<void(const std::string&)> say) : say_(std::move(say)) {}

    // A change refused for `reason`; said only when the store was taking
    // writes until now.
    void refused(const std::string& reason);
    // A change made; said only after a refusal.
    void taken();
    bool refusing() const { return refusing_; }
    // Changes refused since the start (metrics).
    long refusals() const { return refusals_; }

private:
    std::function<void(const std::string&)> say_;
    bool refusing_ = false;
    long refusals_ = 0;
};

}  // namespace kivo
