/*
 * Formats kivod's log lines. say prints one printf-style line with its newline and flushes
 * standard output. say_event first renders its message into a string, then prefixes it with the
 * place built by event_place. printable and control_escaped clean outside text: the first turns
 * each control byte into '?', the second spells it as \xHH.
 */
#include "service/log_line.h"

#include <cstdarg>
#include <cstdio>

namespace kivo {

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

std::string event_place(const std::string& port, std::int64_t job) {
    std::string place;
    if (!port.empty()) place = "port " + printable(port);
    // The separator depends on whether a port came first: port "a" with job 7 gives "port a job
    // 7", and an empty port gives "job 7".
    if (job != 0) place += (place.empty() ? "job " : " job ") + std::to_string(job);
    return place;
}

void say_event(const std::string& port, std::int64_t job, const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first vsnprintf writes nothing and only measures. It uses up the copy, which leaves args
    // fresh for the second pass. That pass writes n characters plus the closing zero, and the
    // resize then drops the zero.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    const std::string place = event_place(port, job);
    if (place.empty())
        say("kivod: %s", text.c_str());
    else
        say("kivod: %s: %s", place.c_str(), text.c_str());
}

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += (c >= 0x20 && c != 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

std::string control_escaped(const std::string& s) {
    std::string out;
    for (const unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace kivo
