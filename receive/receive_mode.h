// Receive mode's modem phase: bring-up, waiting for the user, answering, the
// Class 1 reception of the pages into raw page files, and the hang-up.
#pragma once

#include "settings/config.h"
#include "receive/receive_blocks.h"
#include "receive/receive_run.h"

namespace kivo {

// Runs the modem phase. Returns true when the reception of at least one page
// began (`last_page` set): the caller then decodes the raw page files.
// Returns false when the run ends with status 255.
bool receive_mode(ReceiveRun& run, const FaxConfig& cfg, ReceiveBlocks& blocks);

}  // namespace kivo
