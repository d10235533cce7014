// kivo.cfg: the settings shared by the three programs, the reader and the
// writer. Each program holds its own FaxConfig; only the file connects them.
#pragma once

#include <cstdint>
#include <string>

namespace kivo {

// Which program is running: the reader, the defaults and a few drivers
// differ per program.
enum class Program : std::uint8_t { send, receive, setup };

struct FaxConfig {
    std::int16_t comm_port = 2;          // serial port 1..8
    char init_string[48] = {};           // modem init command (send/receive: with CR)
    char phone_number[21] = {};          // station identifier, 20 chars blank-padded
    std::int16_t pulse_dial = 0;         // 1 pulse, 0 tone (kivocfg keeps this flag)
    std::int16_t dial_repeat_times = 3;  // redials after a failed call
    std::int16_t no_delay = 0;           // 1 start at once, 0 pause before the fax
    std::int16_t font_size = 16;         // 16 or 24 dots
    std::int16_t line_space = 12;        // extra dots between text lines
    std::int16_t ascii_space = 2;        // extra dots between characters
    std::int16_t doc_width = 748;        // 1/100 inch
    std::int16_t doc_height = 1002;      // 1/100 inch
    std::int16_t margin_left = 116;      // 1/200 inch (send/receive), 1/100 (setup)
    std::int16_t margin_top = 56;        // as margin_left
    std::int16_t top_line = 7;           // title line option bits
    std::int16_t wait_time = 55;         // seconds to wait for a connection
    std::int16_t line_control = 3;       // 8N1
    std::int16_t baud_rate = 19200;      // line speed
    std::int16_t baud_divisor = 6;       // 19200 bit/s from the UART clock
};

}  // namespace kivo
