/*
 * Turns seconds since the epoch into local-time text and turns a local date and time back into
 * seconds, through the C library's localtime_r, strftime and mktime; the functions share no state
 * and may be called in any order.
 */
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
    // %z gives "+hhmm", so the first three characters (sign and hours) are split from the minutes
    // to add the colon: "+0100" becomes "+01:00".
    return std::string(date) + std::string(zone, 3) + ":" + std::string(zone + 3);
}

std::string local_time_text(std::int64_t seconds, const char* format) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return "-";
    char text[64];
    // strftime returns 0 when the text does not fit in 64 bytes or comes out empty, and either
    // case gives "-".
    if (std::strftime(text, sizeof text, format, &local) == 0) return "-";
    return text;
}

std::optional<std::int64_t> local_time_seconds(int year, int month, int day, int hour, int minute, int second) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime rolls days that do not exist into the next month, so 30 February comes back as 2
    // March; a changed day or month shows the date does not exist.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day || tm.tm_mon != month - 1) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

}  // namespace kivo
