// The answering side of a port in a child of kivod: it keeps the port
// between calls, answers after the rings and receives each call as
// `kivorec -w -P` does (a folder per call under received/, the PDF, the
// call log, the per-fax command). It reports to kivod:
//   call             a call is being answered
//   received NAME    the call left received/NAME with its record fax.json
//   idle             the call is over, the port waits again
// SIGUSR1 asks it to give the port up between calls (a job is due); a
// call under way is finished first. SIGTERM ends it at once, a call in
// order.
#pragma once

#include <string>

#include "settings/config.h"

namespace kivo {

struct ReceiverObserver;  // receive/unattended.h

struct ReceiveChildPort {
    std::string device;
    std::string received_folder;  // where the calls' folders go
    std::string log_path;         // the call log
    std::string fax_command;      // run after each call (empty: none)
    std::string output;           // the receiver's messages, begun anew at each start
    int rings = 2;
    FaxConfig config;
};

// The largest the receiver's messages grow: past it, they begin anew
// with the next call.
inline constexpr long max_receiver_output_bytes = 1 << 20;

int run_receive_child(const ReceiveChildPort& port, int report_fd);

// The hooks through which the child reports each call on `report_fd` (the
// lines above) and gives the port up when asked.
ReceiverObserver receive_child_observer(int report_fd);

}  // namespace kivo
