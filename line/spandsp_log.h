// Routes the fax engine's own trace lines into the log at the highest verbosity.
#pragma once

struct logging_state_s;

namespace kivo::line {

void attach_engine_log(logging_state_s* state, const char* tag);

}  // namespace kivo::line
