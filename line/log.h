// One line per event on standard error, filtered by verbosity.
#pragma once

#include <string>
#include <string_view>

namespace kivo::line {

// Verbosity levels: a message is printed when its level is at most the
// chosen verbosity (0 prints only errors and the summary).
enum LogLevel : int {
    log_error = 0,
    log_call = 1,   // call progress: dial, ring, answer, pages, result
    log_modem = 2,  // AT commands and replies, flow control
    log_dsp = 3,    // the fax engine's own trace lines
};

void set_verbosity(int level);
// The program named at the start of each line (default "kivoline").
void set_log_program(const char* name);
int verbosity();

// Prints "<program>: <text>" when level is within the verbosity.
void log_line(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Text that came from outside (the remote fax, the program on the pty) made
// safe for a terminal: printable ASCII stays, a backslash and a double quote
// are escaped, anything else becomes \xNN.
std::string printable(std::string_view text);

}  // namespace kivo::line
