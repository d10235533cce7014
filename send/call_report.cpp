#include "send/call_report.h"

#include <cstdio>

namespace kivo {

std::string send_status_meaning(int status) {
    switch (status) {
    case 0: return "transmission complete";
    case 1: return "some pages sent, not all";
    case 2: return "no page confirmed";
    case 3: return "connected, negotiation did not complete";
    case 4: return "dialling ended without a connection";
    case 5: return "modem class or capability not usable";
    case 6: return "modem did not initialise";
    case 10: return "no dial tone";
    case 11: return "line busy";
    case 12: return "no answer";
    default: return "nothing sent";
    }
}

int pages_confirmed(int stage, int page_no, int page_total) {
    if (stage == 0) return page_total;
    if (stage == 1) return page_no > 1 ? page_no - 1 : 0;
    return 0;
}

CallRecord sent_call_record(const SendCall& call, std::int64_t start, std::int64_t end, const std::string& port) {
    CallRecord c;
    c.direction = CallDirection::send;
    c.start = start;
    c.port = port;
    c.peer = call.fax_number;
    c.pages = pages_confirmed(call.stage, call.page_no, call.page_total);
    c.seconds = end > start ? end - start : 0;
    c.bit_rate = call.bit_rate;
    // The configured font sets the resolution the pages went at: 16
    // standard, 24 fine.
    c.resolution = call.document.config.font_size == 16 ? CallResolution::standard : CallResolution::fine;
    c.status = call.stage < 0 ? 255 : call.stage;
    c.meaning = send_status_meaning(c.status);
    return c;
}

void log_sent_call(const CallRecord& record, const std::string& log_path) {
    std::string error;
    if (!call_log_append(record, log_path, error))
        std::printf("Can not write %s: %s\n", log_path.c_str(), error.c_str());
}

}  // namespace kivo
