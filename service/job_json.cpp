/*
 * Turns jobs and attempts into the JSON objects the control socket sends, reads them back, and
 * reads a list request's paging fields. The writers put each field under a fixed key. The readers
 * take each key with a default when it is absent. read_job_page checks its three fields through
 * the json_fields readers, which stop at the first field that is wrong, and then checks the search
 * text itself.
 */
#include "service/job_json.h"

#include <algorithm>

#include "service/json_fields.h"

namespace kivo {

using nlohmann::json;

json job_json(const Job& j) {
    return json{{"id", j.id},
                {"number", j.number},
                {"owner", j.owner},
                {"state", job_state_name(j.state)},
                {"pages", j.pages},
                {"pages_confirmed", j.pages_confirmed},
                {"tries", j.tries},
                {"dials", j.dials},
                {"submitted", j.submitted},
                {"next_try", j.next_try},
                {"kill_time", j.kill_time},
                {"reason", j.reason},
                {"fine", j.fine},
                {"attempt", j.attempt},
                {"priority", j.priority},
                {"max_tries", j.max_tries},
                {"recipient", j.recipient}};
}

// If several line statuses name this job in a busy phase, the last one in `lines` wins, because
// each one overwrites "phase" and "line".
json job_json(const Job& job, const std::vector<LineStatus>& lines) {
    json j = job_json(job);
    for (const LineStatus& s : lines)
        if (s.job == job.id && s.phase != LineStatus::Phase::idle && s.phase != LineStatus::Phase::resting) {
            j["phase"] = line_phase_text(s);
            j["line"] = s.line;
        }
    return j;
}

// "outcome" stays empty text until the attempt has ended, so a call still under way shows no
// outcome.
json attempt_json(const Attempt& a) {
    return json{{"number", a.number},
                {"start", a.start},
                {"end", a.end},
                {"port", a.port},
                {"first_page", a.first_page},
                {"pages", a.pages},
                {"connected", a.connected},
                {"ended", a.ended},
                {"outcome", a.ended ? call_outcome_name(a.outcome) : ""},
                {"reason", a.reason}};
}

// Missing keys fall back to zero, empty text or false, except priority, which falls back to
// default_priority.
Job job_from_json(const json& j) {
    Job job;
    job.id = j.value("id", std::int64_t{0});
    job.number = j.value("number", "");
    job.owner = j.value("owner", std::uint32_t{0});
    job_state_from_name(j.value("state", ""), job.state);
    job.pages = j.value("pages", 0);
    job.pages_confirmed = j.value("pages_confirmed", 0);
    job.tries = j.value("tries", 0);
    job.dials = j.value("dials", 0);
    job.submitted = j.value("submitted", std::int64_t{0});
    job.next_try = j.value("next_try", std::int64_t{0});
    job.kill_time = j.value("kill_time", std::int64_t{0});
    job.reason = j.value("reason", "");
    job.fine = j.value("fine", false);
    job.attempt = j.value("attempt", 0);
    job.priority = j.value("priority", default_priority);
    job.max_tries = j.value("max_tries", 0);
    job.recipient = j.value("recipient", "");
    return job;
}

// first_page falls back to 1, not 0, so an attempt without the key counts from the first page.
Attempt attempt_from_json(const json& j) {
    Attempt a;
    a.number = j.value("number", 0);
    a.start = j.value("start", std::int64_t{0});
    a.end = j.value("end", std::int64_t{0});
    a.port = j.value("port", "");
    a.first_page = j.value("first_page", 1);
    a.pages = j.value("pages", 0);
    a.connected = j.value("connected", false);
    a.ended = j.value("ended", false);
    call_outcome_from_name(j.value("outcome", ""), a.outcome);
    a.reason = j.value("reason", "");
    return a;
}

bool read_job_page(const json& request, bool& paged, JobQuery& query, std::string& error) {
    // `paged` only looks at which keys are present, so a key given as null still counts as asking
    // for a page.
    paged = request.is_object() && (request.contains("offset") || request.contains("limit") || request.contains("q"));
    // These defaults stay when a field is absent, because the readers then leave `out` untouched.
    std::int64_t offset = 0, limit = 50;
    std::string q;
    if (!read_int_field(request, "offset", 0, 1'000'000'000, false, offset, error) ||
        !read_int_field(request, "limit", 1, static_cast<std::int64_t>(max_job_page), false, limit, error) ||
        !read_string_field(request, "q", max_job_search, false, q, error))
        return false;
    // The cast to unsigned char keeps bytes of 0x80 and up from reading as negative, so UTF-8 text
    // passes while bytes below 0x20 and DEL are refused.
    if (std::any_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        error = "q: control characters in the search";
        return false;
    }
    // Both checked ranges start at 0 or more, so converting to size_t keeps the values.
    query.offset = static_cast<std::size_t>(offset);
    query.limit = static_cast<std::size_t>(limit);
    query.search = std::move(q);
    return true;
}

}  // namespace kivo
