// kivod's log: one line on standard output per event, flushed at once so
// that the journal has it even when kivod is killed next.
#pragma once

#include <cstdint>
#include <string>

namespace kivo {

// Writes one printf-style line to the log.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line of an event on a port or of a job: "kivod: port P job N: ...",
// without the port when `port` is empty and without the job when `job` is
// 0, so that every such line says where it happened.
void say_event(const std::string& port, std::int64_t job, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Where such an event happened: "port P job N", "port P", "job N", or
// empty.
std::string event_place(const std::string& port, std::int64_t job);

// Text from a client or a document shown back: printable characters only,
// every control byte a '?'.
std::string printable(const std::string& s);

// Text from outside (a remote ID, a log line, a file name) for a JSON
// answer: every control byte shown as an escape, \xHH.
std::string control_escaped(const std::string& s);

}  // namespace kivo
