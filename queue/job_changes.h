// A change to a job that waits for its call: any of its due time, urgency,
// bound on tries, kill time and number; what is not given stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo {

struct JobChanges {
    std::optional<std::int64_t> next_try;
    std::optional<int> priority;
    std::optional<int> max_tries;
    std::optional<std::int64_t> kill_time;
    std::optional<std::string> number;

    bool empty() const { return !next_try && !priority && !max_tries && !kill_time && !number; }
};

enum class AlterResult {
    altered,  // it was queued or waiting: changed
    in_call,  // a call is under way: nothing changed
    ended,    // it had already ended: nothing changed
    not_found,
};

}  // namespace kivo
