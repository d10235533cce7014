// The command a job's owner named to be run when the job ends (kivoq send
// --notify): run with the owner's rights only, never as kivod.
#pragma once

#include "queue/queue.h"

namespace kivo {

// Starts the ended job's command, if it has one, as its owner: PROGRAM ID
// STATE NUMBER PAGES-CONFIRMED PAGES REASON. Not started, with a line in
// the log, when kivod runs neither as root nor as the owner.
void run_notify_command(const Job& job);

}  // namespace kivo
