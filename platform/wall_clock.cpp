#include "platform/wall_clock.h"

#include <cstdio>
#include <ctime>

namespace kivo {

std::int64_t wall_clock_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string iso8601_local(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return "-";
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);  // +hhmm
    return std::string(date) + std::string(zone, 3) + ":" + std::string(zone + 3);
}

std::string local_time_text(std::int64_t seconds, const char* format) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return "-";
    char text[64];
    if (std::strftime(text, sizeof text, format, &local) == 0) return "-";
    return text;
}

}  // namespace kivo
