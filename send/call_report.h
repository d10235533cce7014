// kivosend's line in the call log for the call it made (or tried to make):
// start, port, number dialled, pages confirmed, duration, bit rate,
// resolution, exit status and its meaning.
#pragma once

#include <cstdint>
#include <string>

#include "send/call.h"
#include "settings/call_log.h"

namespace kivo {

// What kivosend's exit status says: the stage the call reached.
std::string send_status_meaning(int status);

// Pages the far end confirmed, from the stage the call reached: all at 0,
// those before the current one at 1 (the current page counter moves on as
// soon as a page is confirmed), none otherwise.
int pages_confirmed(SendStage stage, int page_no, int page_total);

// The record of the call; `start` and `end` in seconds since the epoch.
CallRecord sent_call_record(const SendCall& call, std::int64_t start, std::int64_t end, const std::string& port);

// Appends the record to the log at `log_path`; a failure is reported in
// one line and changes nothing else.
void log_sent_call(const CallRecord& record, const std::string& log_path);

}  // namespace kivo
