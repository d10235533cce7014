// kivorec's command per received fax (-e PROGRAM): after each call the
// program is run with what the call left, as separate arguments
//
//   PROGRAM FOLDER PAGES STATUS REMOTE_ID FILE...
//
// and the same in the environment (KIVO_FOLDER, KIVO_PAGES, KIVO_STATUS,
// KIVO_REMOTE_ID, KIVO_START, KIVO_PDF when a PDF was written). It is
// started directly, never through a shell, and the remote identifier is its
// printable form: nothing the caller sends can become a command or reach
// a terminal as a control sequence.
#pragma once

#include <string>
#include <vector>

#include "settings/call_log.h"

namespace kivo {

// FOLDER is the directory of the call's files ("." for the working one).
std::vector<std::string> fax_command_arguments(const std::string& program, const std::string& folder,
                                               const CallRecord& call);
std::vector<std::string> fax_command_environment(const std::string& folder, const CallRecord& call,
                                                 const std::string& start_text);

// Runs the program and waits for it. Prints one line when it could not be
// started or did not end with status 0; returns its status (-1: not started).
int run_fax_command(const std::string& program, const std::string& folder, const CallRecord& call);

}  // namespace kivo
