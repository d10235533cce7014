/*
 * Keeps each line's LineStatus current from three kinds of change (a call starting, a report from
 * the line's child, the call ending), each given a time in milliseconds. The phase start `since`
 * is stored in seconds and `changed_ms` in milliseconds. Reports and ends keep what
 * kept_across_calls names, and line_take_report tells its caller whether anything shown moved. The
 * status is then filtered per viewer by line_status_seen_by and written as text or JSON.
 * line_status_from_json reads that JSON back and rejects the whole status on any bad field.
 */
#include "service/line_status.h"

#include <ctime>

#include <array>
#include <climits>
#include <utility>

#include "service/json_fields.h"

namespace kivo {

using nlohmann::json;

namespace {

using Phase = LineStatus::Phase;

// Serves both directions: line_phase_name writes from it and line_status_from_json reads through
// it, so a phase absent here would be written as "idle" and never read back.
constexpr std::array<std::pair<Phase, const char*>, 9> phase_names{{
    {Phase::idle, "idle"},
    {Phase::resting, "resting"},
    {Phase::starting, "starting"},
    {Phase::dialling, "dialling"},
    {Phase::training, "training"},
    {Phase::sending, "sending"},
    {Phase::answering, "answering"},
    {Phase::receiving, "receiving"},
    {Phase::trouble, "trouble"},
}};

// Sizes a status takes: a device's path, a number, an error line.
constexpr std::size_t max_line_length = 4096;
constexpr std::size_t max_number_length = 64;
// The same cap applies when an error is set from a report, when a call ends and when JSON is read
// back, so a written status fits the reader's limit.
constexpr std::size_t max_error_length = 1024;

// What a line keeps across its calls: its name, its last error and, for a
// SIP channel, the SIP line's state.
LineStatus kept_across_calls(const LineStatus& s) {
    // Starts from a default LineStatus, so phase, job, owner, number, rate, ecm, page, pages,
    // remote, since and changed_ms all reset; callers set phase and times afterwards.
    LineStatus kept;
    kept.line = s.line;
    kept.last_error = s.last_error;
    kept.sip = s.sip;
    kept.registered = s.registered;
    kept.registration = s.registration;
    kept.confirmed = s.confirmed;
    kept.sip_state = s.sip_state;
    kept.media = s.media;
    return kept;
}

// `since` moves only on a real change of phase, so a repeated report keeps counting from the
// first; milliseconds become seconds, e.g. 90500 becomes 90.
void enter(LineStatus& s, Phase phase, std::int64_t now) {
    if (s.phase != phase) s.since = now / 1000;
    s.phase = phase;
}

std::string rate_text(const LineStatus& s) {
    // Rate 0 (nothing trained yet) adds nothing; rate 14400 with ecm gives " at 14400 bps with
    // ECM".
    if (s.rate <= 0) return {};
    return " at " + std::to_string(s.rate) + " bps" + (s.ecm ? " with ECM" : " without ECM");
}

std::string duration_text(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // A negative span (since after now) shows as "0 s"; 119 gives "119 s", 120 gives "2 min", 7199
    // gives "119 min", 7260 gives "2 h 1 min".
    if (seconds < 120) return std::to_string(seconds) + " s";
    if (seconds < 7200) return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

// Control characters never reach a terminal or a page, whatever a
// report carried.
std::string without_controls(std::string text) {
    // Each byte below 0x20 and DEL becomes '?', keeping the length; bytes from 0x80 up pass
    // unchanged.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

}  // namespace

const char* line_phase_name(Phase phase) {
    for (const auto& [p, name] : phase_names)
        if (p == phase) return name;
    // Reached only by a value outside the table.
    return "idle";
}

void line_call_started(LineStatus& s, std::int64_t job, std::uint32_t owner, const std::string& number,
                       std::int64_t now) {
    // Drops the previous call's remote, page and rate while keeping the device, last error and SIP
    // state; `since` is set even when the line was already starting.
    s = kept_across_calls(s);
    s.job = job;
    s.owner = owner;
    s.number = number;
    s.phase = Phase::starting;
    s.since = now / 1000;
    s.changed_ms = now;
}

bool line_take_report(LineStatus& s, const ChildReport& r, std::int64_t now) {
    // A copy to compare against once the report is applied.
    const LineStatus before = s;
    switch (r.kind) {
    case ChildReport::Kind::dialling: enter(s, Phase::dialling, now); break;
    case ChildReport::Kind::connected:
        // Answered as a fax: training follows at once and tells the rate.
        break;
    case ChildReport::Kind::training:
        enter(s, Phase::training, now);
        s.rate = r.rate;
        s.ecm = r.ecm;
        if (!r.remote.empty()) s.remote = without_controls(r.remote);
        break;
    case ChildReport::Kind::sending:
        // Each page is a phase of its own: its time counts from its start.
        if (s.phase != Phase::sending || s.page != r.page) s.since = now / 1000;
        s.phase = Phase::sending;
        s.page = r.page;
        s.pages = r.pages;
        s.rate = r.rate;
        s.ecm = r.ecm;
        break;
    case ChildReport::Kind::call:
        // A ring begins a reception, so the previous reception's remote and page are cleared.
        s.remote.clear();
        s.page = 0;
        enter(s, Phase::answering, now);
        break;
    case ChildReport::Kind::receiving:
        if (s.phase != Phase::receiving || s.page != r.page) s.since = now / 1000;
        s.phase = Phase::receiving;
        s.page = r.page;
        if (!r.remote.empty()) s.remote = without_controls(r.remote);
        break;
    case ChildReport::Kind::idle:
        s.remote.clear();
        s.page = 0;
        enter(s, Phase::idle, now);
        break;
    case ChildReport::Kind::trouble:
        // Not "idle": the receiver cannot answer, and says why.
        enter(s, Phase::trouble, now);
        // The reason is cut before controls are replaced; since replacement keeps the length, the
        // cap still holds.
        s.last_error = without_controls(r.reason.substr(0, max_error_length));
        break;
    case ChildReport::Kind::page:
    case ChildReport::Kind::end:
    case ChildReport::Kind::received:
    // These kinds change nothing this status shows.
    case ChildReport::Kind::progress: break;
    }
    // Only fields a report can set are compared; number, job, owner and SIP fields are set
    // elsewhere. `changed_ms` moves only when this is true.
    const bool changed = s.phase != before.phase || s.since != before.since || s.rate != before.rate ||
                         s.ecm != before.ecm || s.page != before.page || s.pages != before.pages ||
                         s.remote != before.remote || s.last_error != before.last_error;
    if (changed) s.changed_ms = now;
    return changed;
}

void line_ended(LineStatus& s, const std::string& error, bool resting, std::int64_t now) {
    // An empty error keeps the earlier error; taken before `s` is reset, and cut to
    // max_error_length either way.
    std::string last = error.empty() ? s.last_error : error;
    if (last.size() > max_error_length) last.resize(max_error_length);
    s = kept_across_calls(s);
    s.last_error = last;
    s.phase = resting ? Phase::resting : Phase::idle;
    s.since = now / 1000;
    s.changed_ms = now;
}

std::string line_error(CallOutcome outcome, const std::string& reason) {
    // A delivered fax yields empty text, which line_ended treats as "keep the earlier error". An
    // outcome named "no-answer" with reason "x" gives "no answer: x".
    if (outcome == CallOutcome::delivered) return {};
    // The outcome's name in words: "no-answer" as "no answer".
    std::string text = call_outcome_name(outcome);
    for (char& c : text)
        if (c == '-') c = ' ';
    return reason.empty() ? text : text + ": " + reason;
}

LineStatus line_status_seen_by(const LineStatus& s, std::uint32_t uid, bool admin) {
    // The `job != 0` test keeps a user whose uid equals the default owner 0 from matching an idle
    // line or a reception.
    if (admin || (s.job != 0 && s.owner == uid)) return s;
    LineStatus seen = s;
    seen.job = 0;
    seen.owner = 0;
    seen.number.clear();
    seen.remote.clear();
    return seen;
}

std::string line_phase_text(const LineStatus& s) {
    switch (s.phase) {
    case Phase::idle: return "idle";
    case Phase::resting: return "resting after a failure";
    // The number is empty when line_status_seen_by stripped it.
    case Phase::starting: return s.number.empty() ? "starting a call" : "starting the call to " + s.number;
    case Phase::dialling: return s.number.empty() ? "dialling" : "dialling " + s.number;
    case Phase::training: return "training" + rate_text(s);
    case Phase::sending:
        return "sending page " + std::to_string(s.page) + " of " + std::to_string(s.pages) + rate_text(s);
    case Phase::answering: return "answering a call";
    case Phase::receiving: return "receiving page " + std::to_string(s.page);
    // The error is told here, so line_status_text does not repeat it for this phase.
    case Phase::trouble: return s.last_error.empty() ? "out of order" : "out of order: " + s.last_error;
    }
    // Reached only by a value outside the enum.
    return "idle";
}

namespace {

// "14:05:09", local time.
std::string time_of_day(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Starts empty, so a failed localtime_r yields an empty string; 16 bytes hold "HH:MM:SS" and
    // its terminator.
    char text[16] = "";
    if (localtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

}  // namespace

std::string line_sip_text(const LineStatus& s) {
    if (!s.sip) return {};
    std::string text = s.registered ? "SIP registered" : "SIP not registered";
    if (!s.registered && !s.registration.empty()) text += " (" + s.registration + ")";
    // A zero `confirmed` means never, so no time is shown.
    if (s.confirmed > 0) text += std::string(s.registered ? ", confirmed " : ", last confirmed ") + time_of_day(s.confirmed);
    text += "; channel ";
    switch (s.sip_state) {
    case SipChannelState::idle: text += "idle"; break;
    case SipChannelState::ringing: text += "ringing"; break;
    case SipChannelState::dialing: text += "dialing"; break;
    case SipChannelState::call: text += "in a call"; break;
    }
    if (s.media == SipMedia::t38) text += " over T.38";
    if (s.media == SipMedia::audio) text += " over G.711";
    // The registrar's answer is in `registration`, so controls are replaced over the whole text.
    return without_controls(text);
}

std::string line_status_text(const LineStatus& s, std::int64_t now) {
    std::string text = s.line + ": " + line_phase_text(s);
    if (s.sip) text += " (" + line_sip_text(s) + ")";
    if (!s.remote.empty()) text += ", remote \"" + s.remote + "\"";
    if (s.job != 0) text += ", job " + std::to_string(s.job);
    // `now` must be in seconds here, like `since`, unlike the milliseconds the change functions
    // take.
    text += ", for " + duration_text(now - s.since);
    // Outside trouble, the phase text does not carry the error, so it is added here.
    if (!s.last_error.empty() && s.phase != Phase::trouble) text += "; last error: " + s.last_error;
    return without_controls(text);
}

// "text" carries the phase in words for readers; the "sip" object is present only for a SIP
// channel.
json line_status_json(const LineStatus& s) {
    json j{{"line", s.line},
           {"phase", line_phase_name(s.phase)},
           {"job", s.job},
           {"owner", s.owner},
           {"number", s.number},
           {"rate", s.rate},
           {"ecm", s.ecm},
           {"page", s.page},
           {"pages", s.pages},
           {"remote", s.remote},
           {"since", s.since},
           {"changed_ms", s.changed_ms},
           {"last_error", s.last_error},
           {"text", line_phase_text(s)}};
    if (s.sip) {
        j["sip"] = json{{"registered", s.registered},
                        {"registration", s.registration},
                        {"confirmed", s.confirmed},
                        {"state", sip_channel_state_name(s.sip_state)},
                        {"media", sip_media_name(s.media)}};
        j["sip_text"] = line_sip_text(s);
    }
    return j;
}

std::optional<LineStatus> line_status_from_json(const json& j) {
    LineStatus s;
    std::string phase, error;
    std::int64_t job = 0, owner = 0, rate = 0, page = 0, pages = 0;
    // Any failing read rejects the whole status and the error text is discarded. Owner's range
    // fits uint32, and rate, page and pages fit int, so the casts below are exact.
    if (!j.is_object() || !read_string_field(j, "line", max_line_length, true, s.line, error) ||
        !read_string_field(j, "phase", 16, true, phase, error) ||
        !read_int_field(j, "job", 0, INT64_MAX, true, job, error) ||
        !read_int_field(j, "owner", 0, UINT32_MAX, true, owner, error) ||
        !read_string_field(j, "number", max_number_length, true, s.number, error) ||
        !read_int_field(j, "rate", 0, INT_MAX, true, rate, error) || !read_bool_field(j, "ecm", true, s.ecm, error) ||
        !read_int_field(j, "page", 0, INT_MAX, true, page, error) ||
        !read_int_field(j, "pages", 0, INT_MAX, true, pages, error) ||
        !read_string_field(j, "remote", max_remote_id_length, true, s.remote, error) ||
        !read_int_field(j, "since", INT64_MIN, INT64_MAX, true, s.since, error) ||
        !read_int_field(j, "changed_ms", INT64_MIN, INT64_MAX, true, s.changed_ms, error) ||
        !read_string_field(j, "last_error", max_error_length, true, s.last_error, error))
        return std::nullopt;
    // Unlike line_phase_name, an unknown name is rejected rather than taken as idle.
    bool known = false;
    for (const auto& [p, name] : phase_names)
        if (phase == name) s.phase = p, known = true;
    if (!known) return std::nullopt;
    // A missing or null "sip" leaves a modem's port; a present one must be a valid object.
    if (const auto sip = j.find("sip"); sip != j.end() && !sip->is_null()) {
        std::string state, media;
        if (!sip->is_object() || !read_bool_field(*sip, "registered", true, s.registered, error) ||
            !read_string_field(*sip, "registration", max_sip_reason_bytes + 64, true, s.registration, error) ||
            !read_int_field(*sip, "confirmed", 0, INT64_MAX, false, s.confirmed, error) ||
            !read_string_field(*sip, "state", 16, true, state, error) ||
            !read_string_field(*sip, "media", 16, true, media, error) || !sip_state_from_name(state, s.sip_state) ||
            !sip_media_from_name(media, s.media))
            return std::nullopt;
        // Set only once every SIP field has been read.
        s.sip = true;
    }
    // Integers are stored only after every check has passed.
    s.job = job;
    s.owner = static_cast<std::uint32_t>(owner);
    s.rate = static_cast<int>(rate);
    s.page = static_cast<int>(page);
    s.pages = static_cast<int>(pages);
    return s;
}

}  // namespace kivo
