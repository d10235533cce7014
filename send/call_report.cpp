/*
 * Builds the call log's record for a sending call from the stage it reached: send_status_meaning
 * puts the exit status into words, pages_confirmed counts pages from the stage and page counters,
 * and sent_call_record fills a CallRecord from the SendCall and its times, marking a stop request
 * on an unfinished call; log_sent_call appends the record.
 */
#include "send/call_report.h"

#include <cstdio>

#include "platform/stop_signal.h"

namespace kivo {

// A status that stage_of_status maps to no stage reads as "nothing sent", the same words as after
// the switch.
std::string send_status_meaning(int status) {
    SendStage stage{};
    if (!stage_of_status(status, stage)) return "nothing sent";
    switch (stage) {
    case SendStage::complete: return "transmission complete";
    case SendStage::some_pages_sent: return "some pages sent, not all";
    case SendStage::no_page_confirmed: return "no page confirmed";
    case SendStage::not_negotiated: return "connected, negotiation did not complete";
    case SendStage::not_connected: return "dialling ended without a connection";
    case SendStage::modem_unusable: return "modem class or capability not usable";
    case SendStage::modem_not_initialised: return "modem did not initialise";
    case SendStage::no_dial_tone: return "no dial tone";
    case SendStage::busy: return "line busy";
    case SendStage::no_answer: return "no answer";
    }
    return "nothing sent";
}

int pages_confirmed(SendStage stage, int page_no, int page_total) {
    if (stage == SendStage::complete) return page_total;
    // page_no has already moved past the confirmed pages: at page 3 of 5, pages 1 and 2 count,
    // giving 2; page_no 1 or 0 gives 0.
    if (stage == SendStage::some_pages_sent) return page_no > 1 ? page_no - 1 : 0;
    return 0;
}

CallRecord sent_call_record(const SendCall& call, std::int64_t start, std::int64_t end, const std::string& port) {
    CallRecord c;
    c.direction = CallDirection::send;
    c.start = start;
    c.port = port;
    c.peer = call.fax_number;
    c.pages = pages_confirmed(call.stage, call.page_no, call.page_total);
    // An end before the start gives 0 seconds, not a negative duration.
    c.seconds = end > start ? end - start : 0;
    c.bit_rate = call.bit_rate;
    // The configured font sets the resolution the pages went at: 16
    // standard, 24 fine.
    c.resolution = call.document.config.font_size == 16 ? CallResolution::standard : CallResolution::fine;
    c.status = status_of(call.stage);
    c.meaning = send_status_meaning(c.status);
    // A stop request ended a call that was not done: it says so, with
    // the status the program ends with.
    if (const int sig = stop_signal_pending(); sig != 0 && call.stage != SendStage::complete) {
        c.status = stop_signal_status(c.status);
        c.meaning = std::string("stopped by ") + stop_signal_name(sig) + ", " + c.meaning;
    }
    return c;
}

void log_sent_call(const CallRecord& record, const std::string& log_path) {
    std::string error;
    if (!call_log_append(record, log_path, error))
        std::printf("Can not write %s: %s\n", log_path.c_str(), error.c_str());
}

}  // namespace kivo
