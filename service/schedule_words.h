// kivoq's words for when and how urgently a job is sent: -a TIME (HH:MM,
// today or tomorrow once it has passed, or a local date and time
// 2026-12-15T10:00[:SS]), -P PRIORITY (1 to 9), -t TRIES and -k TIME (a
// kill time: a duration 30m, 3h, 2d from the time to send, or a time as
// for -a); alter adds -d NUMBER (or -n NUMBER, its older spelling).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/messages.h"

namespace kivo {

struct ScheduleWords {
    std::optional<std::string> at = std::nullopt;
    std::optional<std::string> priority = std::nullopt;
    std::optional<std::string> tries = std::nullopt;
    std::optional<std::string> kill = std::nullopt;
    std::optional<std::string> number = std::nullopt;
};

enum class WordTaken {
    no,             // argv[i] is none of them
    taken,          // taken with its value; i is at the value
    missing_value,  // the option is the last word
    twice,          // the option was given before
};

// argv[i] as one of -a, -P, -t, -k (and -d or -n when `with_number`).
WordTaken take_schedule_word(int argc, const char* const* argv, int& i, bool with_number, ScheduleWords& words);

// A time to send at `now` (seconds since the epoch), local time; nullopt
// when it is no such time.
std::optional<std::int64_t> time_to_send(const std::string& text, std::int64_t now);

// The words as a schedule at `now`; false with a one-line `error` for a
// word that is not what its option takes, a time more than a year ahead
// or a kill time that is not after the time to send.
bool read_schedule_words(const ScheduleWords& words, std::int64_t now, JobSchedule& schedule, std::string& error);

}  // namespace kivo
