/*
 * Holds the verbosity and program name as file-level state, set by main and read by every log_line
 * call. log_line drops messages above the verbosity and writes the rest to standard error.
 * printable escapes text from outside.
 */
#include "line/log.h"

#include <cstdarg>
#include <cstdio>

namespace kivo::line {

namespace {
int current_verbosity = 1;
const char* program = "kivoline";
}  // namespace

void set_log_program(const char* name) { program = name; }

void set_verbosity(int level) { current_verbosity = level; }

int verbosity() { return current_verbosity; }

void log_line(int level, const char* format, ...) {
    if (level > current_verbosity) return;
    char text[512];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a message longer than 511 characters and still ends it with a null.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", program, text);
}

std::string printable(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            // Each escaped byte gives two lowercase hex digits, high half first: a newline becomes
            // \x0a.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace kivo::line
