/*
 * Runs kivocfg's modem tests on top of the shared modem lifecycle. Each test brings a port up with
 * the default line settings, tries the reset and releases the port; the detection repeats this
 * over search_order until one port answers.
 */
#include "setup/modem_check.h"

#include "modem/lifecycle.h"
#include "platform/files.h"
#include "settings/config.h"

namespace kivo::setup {

namespace {

constexpr Pause retry_pause = std::chrono::milliseconds(500);  // detection: pause before the second ATZ0

}  // namespace

bool line_bring_up(ModemSession& m, int port) {
    const FaxConfig defaults = config_defaults(setup_config);
    return bring_up_line(m, setup_lifecycle, port, defaults.line_control, defaults.baud_divisor);
}

void line_release(ModemSession& m) { serial_close(m.port); }

bool modem_reset_check(ModemSession& m, bool pause_before_retry) {
    ResetSteps steps = setup_lifecycle.reset;
    // The copy leaves setup_lifecycle untouched, so only this call's retry gets the half-second
    // pause.
    if (pause_before_retry) steps.retry_pause = retry_pause;
    return reset_modem(m, steps);
}

DetectedPort detect_modem_port(ModemSession& m) {
    DetectedPort found;
    for (int n : search_order) {
        const std::string device = serial_device_name(n);
        if (!path_exists(device)) continue;
        const bool opened = line_bring_up(m, n);
        // The reset runs only on an opened port, so a failed open sends no ATZ0.
        const bool answered = opened && modem_reset_check(m, true);
        if (!opened) found.open_failures.push_back("COM" + std::to_string(n) + ": " + serial_open_error(m.port));
        // Released after every try, the one that answered included, so the returned port is
        // closed.
        line_release(m);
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
