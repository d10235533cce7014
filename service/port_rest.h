// When a port in trouble is used again. A port whose device is gone or
// whose modem does not start is rested with a pause that doubles with each
// failure in a row (30 s, 60 s, ... up to 10 min), so that its jobs go to
// the other ports meanwhile; a call that gets past the modem's start ends
// the row.
#pragma once

#include <cstdint>

namespace kivo {

class PortRest {
public:
    static constexpr std::int64_t first_pause_ms = 30 * 1000;
    static constexpr std::int64_t longest_pause_ms = 10 * 60 * 1000;

    // The port failed at `now_ms`: the pause it rests for.
    std::int64_t failed(std::int64_t now_ms);
    // The modem started: the next failure rests the shortest pause again.
    void worked() { failures_ = 0; }
    bool resting(std::int64_t now_ms) const { return now_ms < until_ms_; }
    // When the pause ends (0 when the port never rested).
    std::int64_t until_ms() const { return until_ms_; }
    // True once, the first time it is asked after a pause ended.
    bool back(std::int64_t now_ms);

private:
    int failures_ = 0;
    std::int64_t until_ms_ = 0;
    bool announce_ = false;
};

}  // namespace kivo
