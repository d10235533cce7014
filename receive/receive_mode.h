// Receive mode's modem phase: bring-up, waiting for the user, answering, the
// Class 1 reception of the pages into raw page files, and the hang-up.
#pragma once

#include "settings/config.h"
#include "receive/class1_receive.h"
#include "receive/receive_blocks.h"
#include "receive/receive_run.h"

namespace kivo {

// Runs the modem phase. Returns true when the reception of at least one page
// began (`last_page` set): the caller then decodes the raw page files.
// Returns false when the run ends with status 255 (a port that cannot be
// opened ends it at once, after its one line). A call the device or a stop
// request ended goes straight to its hang-up; a page it cut is reported
// lost and marked in `unwritten_page`.
bool receive_mode(ReceiveRun& run, const FaxConfig& cfg, ReceiveBlocks& blocks);

// The same steps for a receiver that keeps the port and answers call after
// call (the caller brings the line up and waits for the rings itself).

// Reset, initialisation, Class 1 and the modem's receive speeds, the frames
// built. False after saying what failed (and hanging up where the modem
// answered at all): the caller tries again later.
bool ready_to_answer(ReceiveCall& call, const FaxConfig& cfg);

// Answers, receives the pages into run's raw page files (`last_page` set,
// 0 when none began) and hangs up.
void answer_call(ReceiveCall& call, ReceiveRun& run, ReceiveBlocks& blocks);

// The modem back in data mode (when it is still there), the port closed.
void release_line(ModemSession& m);

}  // namespace kivo
