// The fast tick (145.652 per second) and the delays measured on it.
#pragma once

#include <cstdint>

namespace kivo {

// A 16-bit counter advanced on every fast tick and wrapping at 65536. It is
// read and set like a plain variable (`timeout_ticks = 0`,
// `timeout_ticks < 500`, `tick_count &= 7`); its value follows the clock.
class TickCounter {
public:
    operator std::uint16_t() const;
    TickCounter& operator=(std::uint16_t value);
    TickCounter& operator&=(std::uint16_t mask);

private:
    std::uint64_t base_ = 0;  // clock tick at which the counter was 0
};

// Free-running; reset only as `tick_count &= 7`, which keeps the
// one-in-eight rhythm of the standard-rate tick.
extern TickCounter tick_count;
// The stopwatch of the modem layers: set to 0, then compared with a limit
// in ticks as unsigned 16-bit values.
extern TickCounter timeout_ticks;

// Starts the fast clock and sets timeout_ticks to 0.
void timer_install();
// Stops it; the counters keep their values.
void timer_remove();
// Whether the fast clock is installed (for the orderly shutdown).
bool timer_installed();

// Waits n units of 10 ms: k = 2n - 6n/11 ticks (n * 16/11 rounded up),
// measured on tick_count modulo 65536. Received bytes keep arriving in the
// receive ring meanwhile.
void delay_10ms(std::int16_t n);

// The ticks delay_10ms waits for n.
std::int16_t delay_ticks(std::int16_t n);

// Lets a polling loop give up the processor: returns at the next fast tick,
// or earlier when the serial port has input. Every loop that waits for
// something without reading the receive ring calls it.
void timer_idle();

}  // namespace kivo
