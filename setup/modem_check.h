// kivocfg's modem tests: bringing the line up for one test, the modem reset
// check, and the search for the port on which a modem answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modem/modem.h"

namespace kivo::setup {

// Opens port n for one test (DTR dropped for 0.3 s, then the port opened).
// False when the device could not be opened; the reason is
// serial_open_error(m.port). Release the line in either case.
bool line_bring_up(ModemSession& m, int port);
void line_release(ModemSession& m);

// "ATZ0" and a wait for OK, once more when the first gets none. The
// detection pauses half a second before the second try. True when the
// modem answered OK.
bool modem_reset_check(ModemSession& m, bool pause_before_retry);

// The ports in the order they are searched: 4, 3, 2, 1, then 8 down to 5.
inline constexpr int search_order[] = {4, 3, 2, 1, 8, 7, 6, 5};

struct DetectedPort {
    int port = -1;                           // 1..8, or -1: no modem answered
    int irq = 0;                             // of that port (PortTable)
    std::uint16_t base = 0;                  // of that port (PortTable)
    std::string device;                      // the device the modem answered on
    std::vector<std::string> open_failures;  // "COM<n>: why", one per port
};

// Tries each port whose device exists with the reset check; stops at the
// first modem that answers. Ports whose device exists but cannot be opened
// are listed, not passed over in silence.
DetectedPort detect_modem_port(ModemSession& m);

}  // namespace kivo::setup
