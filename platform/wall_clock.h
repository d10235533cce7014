// The time of day, for records that people read (the call log): seconds
// since the epoch, and that time written as local ISO 8601 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

std::int64_t wall_clock_seconds();

// "2026-12-13T07:33:18+01:00": local time with its offset from UTC.
std::string iso8601_local(std::int64_t seconds);

// Local time as `format` (strftime) writes it, for lists and reports:
// "%Y-%m-%d %H:%M:%S" or "%Y-%m-%dT%H:%M:%S". "-" when it cannot be told.
std::string local_time_text(std::int64_t seconds, const char* format);

// Seconds since the epoch of that local date and time; nullopt for one the
// calendar does not have (the 30th of February, 24:00).
std::optional<std::int64_t> local_time_seconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace kivo
