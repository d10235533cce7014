// Something on the phone line that sends and hears audio.
#pragma once

#include <cstdint>

namespace kivo::line {

constexpr int sample_rate = 8000;
constexpr int block_ms = 20;
constexpr int block_samples = sample_rate * block_ms / 1000;

class Station {
public:
    virtual ~Station() = default;
    // Fills exactly samples values; silence when it has nothing to send.
    virtual void transmit(int16_t* amp, int samples) = 0;
    virtual void receive(int16_t* amp, int samples) = 0;
};

}  // namespace kivo::line
