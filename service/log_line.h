// kivod's log: one line on standard output per event, flushed at once so
// that the journal has it even when kivod is killed next.
#pragma once

#include <string>

namespace kivo {

// Writes one printf-style line to the log.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text from a client or a document shown back: printable characters only,
// every control byte a '?'.
std::string printable(const std::string& s);

}  // namespace kivo
