/*
 * Checks the send form's schedule fields and the resend form's number, and gives a one-line error
 * text when it refuses them.
 */
#include "web/schedule_routes.h"

#include <charconv>

#include "queue/job.h"
#include "send/command_line.h"
#include "service/messages.h"

namespace kivo {

namespace {

bool whole_number(const std::string& text, std::int64_t min, std::int64_t max, std::int64_t& value) {
    // Eighteen digits stay below INT64_MAX, and from_chars must use up the whole text, so "+5", "
    // 5" or "5s" fail.
    if (text.empty() || text.size() > 18) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= min && value <= max;
}

}  // namespace

bool schedule_from_form(const std::string& at, const std::string& priority, FormSchedule& s, std::string& error) {
    FormSchedule out;
    std::int64_t n = 0;
    if (!at.empty()) {
        // Zero is refused, since 0 means the time was not asked for.
        if (!whole_number(at, 1, INT64_MAX, n)) {
            error = "the time to send is not a time";
            return false;
        }
        out.at = n;
    }
    if (!priority.empty()) {
        if (!whole_number(priority, min_priority, max_priority, n)) {
            error = "the priority is not 1 to 9";
            return false;
        }
        out.priority = static_cast<int>(n);
    }
    // Assigned only on success; an empty field leaves its member at 0.
    s = out;
    return true;
}

bool resend_number_from_form(const std::string& number, std::string& error) {
    if (number.empty()) return true;
    if (number.size() > max_number_length || !is_dial_string(number)) {
        error = bad_number_message();
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return false;
    }
    return true;
}

}  // namespace kivo
