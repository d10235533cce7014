// Receive mode's modem phase: bring-up, waiting for the user, answering, the
// Class 1 reception of the pages into raw page files, and the hang-up.
#pragma once

#include "settings/config.h"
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

}  // namespace kivo
