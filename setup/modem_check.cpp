#include "setup/modem_check.h"

#include "settings/config.h"
#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/timer.h"
#include "platform/files.h"

namespace kivo::setup {

namespace {

constexpr std::uint16_t flush_ticks = 10;       // what the modem still had to say (69 ms)
constexpr std::uint16_t reset_ticks = 400;      // OK to the first ATZ0 (2.75 s)
constexpr std::uint16_t retry_ticks = 600;      // OK to the second ATZ0 (4.1 s)
constexpr std::int16_t lines_low_10ms = 30;     // DTR low before the port opens
constexpr std::int16_t retry_pause_10ms = 50;   // detection: pause before the second ATZ0

}  // namespace

bool line_bring_up(int port) {
    const FaxConfig defaults = config_defaults(Program::setup);
    serial_select_port(static_cast<std::int16_t>(port), defaults.line_control, defaults.baud_divisor);
    timer_install();
    serial_set_modem_lines(0);
    delay_10ms(lines_low_10ms);
    return serial_open() == 1;
}

void line_release() {
    timer_remove();
    serial_close();
}

bool modem_reset_check(bool pause_before_retry) {
    modem_wait_reply(2, "OK", flush_ticks);
    modem_send_command("ATZ0\r");
    if (modem_wait_reply(2, "OK", reset_ticks) == reply_ok) return true;
    if (pause_before_retry) delay_10ms(retry_pause_10ms);
    modem_send_command("ATZ0\r");
    return modem_wait_reply(2, "OK", retry_ticks) == reply_ok;
}

DetectedPort detect_modem_port() {
    DetectedPort found;
    for (int n : search_order) {
        const std::string device = serial_device_name(n);
        if (!path_exists(device)) continue;
        const bool opened = line_bring_up(n);
        const bool answered = opened && modem_reset_check(true);
        if (!opened) found.open_failures.push_back("COM" + std::to_string(n) + ": " + serial_open_error());
        line_release();
        if (answered) {
            found.port = n;
            found.irq = PortTable[n & 7].irq;
            found.base = PortTable[n & 7].base;
            found.device = device;
            return found;
        }
    }
    return found;
}

}  // namespace kivo::setup
