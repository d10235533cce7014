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

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += (c >= 0x20 && c != 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace kivo
