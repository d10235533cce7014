#include "send/call_report.h"

#include <cstdio>

namespace kivo {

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
    c.font_size = call.document.config.font_size;
    c.status = call.stage < 0 ? 255 : call.stage;
    c.meaning = send_status_meaning(c.status);
    return c;
}

void log_sent_call(const CallRecord& record, const std::string& log_path) {
    std::string error;
    if (!call_log_append(record, log_path, error)) std::printf("Can not write %s: %s\n", log_path.c_str(), error.c_str());
}

}  // namespace kivo
