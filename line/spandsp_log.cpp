#include "line/spandsp_log.h"

#include <string>

#include <spandsp.h>

#include "line/log.h"

namespace kivo::line {

namespace {

void engine_message(int, const char* text) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    log_line(log_dsp, "%s", printable(line).c_str());
}

}  // namespace

void attach_engine_log(logging_state_s* state, const char* tag) {
    if (state == nullptr) return;
    if (verbosity() < log_dsp) {
        span_log_set_level(state, 0);
        return;
    }
    span_log_set_level(state, SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_SHOW_TAG | SPAN_LOG_FLOW);
    span_log_set_tag(state, tag);
    span_log_set_message_handler(state, engine_message);
}

}  // namespace kivo::line
