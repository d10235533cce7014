/*
 * Turns kivoq's scheduling options into a JobSchedule. take_schedule_word picks each option and
 * its value out of argv into ScheduleWords, refusing a repeated option or one without a value.
 * read_schedule_words then checks all the collected words against one moment `now`. It fills the
 * schedule only when every word is valid, and time_to_send reads both clock times and local dates
 * through local_time_seconds.
 */
#include "service/schedule_words.h"

#include <cstring>
#include <ctime>

#include "platform/wall_clock.h"
#include "service/job_control.h"

namespace kivo {

namespace {

bool digits(const std::string& s, std::size_t from, std::size_t count) {
    // A span past the end counts as not digits, so a short text fails the pattern checks instead
    // of being read beyond its end.
    if (from + count > s.size()) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Callers run digits over the same span first; nothing is checked here.
int number_at(const std::string& s, std::size_t from, std::size_t count) {
    int n = 0;
    for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (s[i] - '0');
    return n;
}

std::optional<std::int64_t> local_time(int year, int month, int day, int hour, int minute, int second) {
    return local_time_seconds(year, month, day, hour, minute, second);
}

// 30m, 3h, 2d: seconds, at most a year.
std::optional<std::int64_t> duration(const std::string& text) {
    // One to six digits, then the unit letter: "30m" is 30 × 60 = 1800 s and "2d" is 172,800 s.
    if (text.size() < 2 || text.size() > 7 || !digits(text, 0, text.size() - 1)) return std::nullopt;
    const std::int64_t n = number_at(text, 0, text.size() - 1);
    std::int64_t unit = 0;
    switch (text.back()) {
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
    }
    // Zero and anything beyond max_schedule_ahead_seconds are refused; with six digits at most, n
    // × unit stays far inside 64 bits.
    if (n == 0 || n * unit > max_schedule_ahead_seconds) return std::nullopt;
    return n * unit;
}

std::optional<int> small_number(const std::string& text, int min, int max) {
    // One or two digits within [min, max]: "07" reads as 7, and "123" is refused by its length.
    if (text.empty() || text.size() > 2 || !digits(text, 0, text.size())) return std::nullopt;
    const int n = number_at(text, 0, text.size());
    if (n < min || n > max) return std::nullopt;
    return n;
}

}  // namespace

WordTaken take_schedule_word(int argc, const char* const* argv, int& i, bool with_number, ScheduleWords& w) {
    std::optional<std::string>* slot = nullptr;
    const char* word = argv[i];
    // Each option takes the next word as its value, which is checked only later, by
    // read_schedule_words.
    if (std::strcmp(word, "-a") == 0) slot = &w.at;
    if (std::strcmp(word, "-P") == 0) slot = &w.priority;
    if (std::strcmp(word, "-t") == 0) slot = &w.tries;
    if (std::strcmp(word, "-k") == 0) slot = &w.kill;
    // -d, the number to dial, as other fax queues spell it; -n, the older
    // spelling, still works.
    if (with_number && (std::strcmp(word, "-d") == 0 || std::strcmp(word, "-n") == 0)) slot = &w.number;
    if (slot == nullptr) return WordTaken::no;
    // On a missing value or a repeated option, i stays at the option and no value word is
    // consumed.
    if (i + 1 >= argc) return WordTaken::missing_value;
    if (*slot) return WordTaken::twice;
    *slot = argv[++i];
    return WordTaken::taken;
}

std::optional<std::int64_t> time_to_send(const std::string& text, std::int64_t now) {
    const std::time_t now_t = static_cast<std::time_t>(now);
    std::tm today{};
    // The local calendar date of now is what an HH:MM time is placed on.
    if (localtime_r(&now_t, &today) == nullptr) return std::nullopt;
    // HH:MM: today, or tomorrow once that time has passed today.
    if (text.size() == 5 && digits(text, 0, 2) && text[2] == ':' && digits(text, 3, 2)) {
        const int hour = number_at(text, 0, 2), minute = number_at(text, 3, 2);
        std::optional<std::int64_t> t =
            local_time(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, hour, minute, 0);
        if (t && *t < now) {
            // The next day's date by the calendar, not by 24 hours: a day
            // that changes to or from summer time is not 24 hours long.
            std::tm next = today;
            // Example: at 15:00, "09:30" has already passed today, so mktime normalises tm_mday +
            // 1 (the 31st becomes the next month's 1st) and 09:30 on that date is taken.
            next.tm_mday += 1;
            // Noon keeps the normalised date clear of a clock change near midnight, and tm_isdst
            // -1 lets mktime choose the offset.
            next.tm_hour = 12;
            next.tm_isdst = -1;
            if (std::mktime(&next) == static_cast<std::time_t>(-1)) return std::nullopt;
            t = local_time(next.tm_year + 1900, next.tm_mon + 1, next.tm_mday, hour, minute, 0);
        }
        return t;
    }
    // 2026-12-15T10:00 or 2026-12-15T10:00:30
    const bool date_and_time = (text.size() == 16 || (text.size() == 19 && text[16] == ':' && digits(text, 17, 2))) &&
                               digits(text, 0, 4) && text[4] == '-' && digits(text, 5, 2) && text[7] == '-' &&
                               digits(text, 8, 2) && text[10] == 'T' && digits(text, 11, 2) && text[13] == ':' &&
                               digits(text, 14, 2);
    // Only the 16- and 19-character forms pass, and the size test comes first, so no index beyond
    // the text is read; seconds are read only in the longer form.
    if (!date_and_time) return std::nullopt;
    return local_time(number_at(text, 0, 4), number_at(text, 5, 2), number_at(text, 8, 2), number_at(text, 11, 2),
                      number_at(text, 14, 2), text.size() == 19 ? number_at(text, 17, 2) : 0);
}

bool read_schedule_words(const ScheduleWords& w, std::int64_t now, JobSchedule& s, std::string& error) {
    // Built fresh and copied to s only at the end, so a refused word leaves the caller's schedule
    // as it was.
    JobSchedule out;
    if (w.at) {
        const std::optional<std::int64_t> at = time_to_send(*w.at, now);
        if (!at) {
            error = "-a " + *w.at + ": not a time (HH:MM, or a date and time as 2026-12-15T10:00)";
            return false;
        }
        // The limit counts from now, whatever time to send the word names.
        if (*at > now + max_schedule_ahead_seconds) {
            error = "-a " + *w.at + ": more than a year ahead";
            return false;
        }
        out.at = *at;
    }
    if (w.priority) {
        const std::optional<int> p = small_number(*w.priority, min_priority, max_priority);
        if (!p) {
            error = "-P " + *w.priority + ": not a priority from 1 to 9";
            return false;
        }
        out.priority = *p;
    }
    if (w.tries) {
        const std::optional<int> t = small_number(*w.tries, 1, max_job_tries);
        if (!t) {
            error = "-t " + *w.tries + ": not a number of tries from 1 to " + std::to_string(max_job_tries);
            return false;
        }
        out.tries = *t;
    }
    if (w.kill) {
        const std::int64_t from = std::max(out.at, now);
        // A duration counts from the later of the time to send and now: with -a two hours ahead
        // and -k 3h, the job's kill time is five hours from now. A word that is not a duration is
        // tried as a time, as for -a.
        if (const std::optional<std::int64_t> d = duration(*w.kill)) {
            out.kill_time = from + *d;
        } else if (const std::optional<std::int64_t> t = time_to_send(*w.kill, now)) {
            // A kill time at or before the moment sending may begin is refused.
            if (*t <= from) {
                error = "-k " + *w.kill + ": not after the time to send";
                return false;
            }
            if (*t > now + max_schedule_ahead_seconds) {
                error = "-k " + *w.kill + ": more than a year ahead";
                return false;
            }
            out.kill_time = *t;
        } else {
            error = "-k " + *w.kill + ": not a duration (30m, 3h, 2d) or a time";
            return false;
        }
    }
    // Only here does the caller's schedule change; every unset word keeps JobSchedule's default.
    s = out;
    return true;
}

}  // namespace kivo
