// The end of one receiving call: its line in the call log and, when a
// caller was answered and a program was named (-e), the per-fax command.
// Called once per call, so that a receiver taking call after call reports
// each of them the same way.
#pragma once

#include <string>
#include <vector>

#include "receive/receive_run.h"
#include "settings/call_log.h"

namespace kivo {

// What kivorec's exit status says: 255 when no fax came in, the number of
// pages otherwise, 0 when a page was lost.
std::string receive_status_meaning(int status, int pages);

// The call as the log and the command see it (the remote identifier
// without its padding, in printable form): `status` is the run's exit
// status for it, `port` the modem's device, `files` what its decoding wrote.
CallRecord received_call_record(const ReceiveRun& run, int status, const std::string& port,
                                const std::vector<std::string>& files);

// The bit rate of a Class 1 page-data modulation code, 0 when unknown.
int data_code_bit_rate(int data_code);

// Appends the call to the log at `log_path` (a failure is reported in one
// line and changes nothing else), then runs run.fax_command for a call
// that was answered.
void report_received_call(const ReceiveRun& run, const CallRecord& call, const std::string& log_path);

}  // namespace kivo
