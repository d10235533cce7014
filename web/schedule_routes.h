// The web page's fields for sending later and by priority, and for an
// ended job sent again: read from a form into what kivod is asked.
#pragma once

#include <cstdint>
#include <string>

namespace kivo {

// When and how urgently the form asks a job to be sent (0: not asked).
struct FormSchedule {
    std::int64_t at = 0;
    int priority = 0;
};

// The send form's "at" (seconds since the epoch: the page's script turns
// the chosen local date and time into them; empty: at once) and
// "priority" (1 to 9; empty: 5). False with `error` for anything else;
// how far ahead the time may be is kivod's to judge.
bool schedule_from_form(const std::string& at, const std::string& priority, FormSchedule& schedule, std::string& error);

// The resend form's "number": empty (the same number) or a dial string.
bool resend_number_from_form(const std::string& number, std::string& error);

}  // namespace kivo
