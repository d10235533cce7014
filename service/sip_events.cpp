/*
 * Turns each line kivosip writes into a SipEvent, writes events back as JSON, and maps a dial's
 * final SIP status to how the job treats it. read_sip_event parses without exceptions, reads the
 * "event" field, and then reads only the fields that kind carries through the json_fields readers,
 * which set `error` on the first failure. The two name tables below serve both the reader and the
 * writers, so each enum value and its wire name are paired in one place. sip_dial_class and
 * sip_dial_reason share one table of statuses.
 */
#include "service/sip_events.h"

#include <array>
#include <utility>

#include "service/json_fields.h"

namespace kivo {

using nlohmann::json;

namespace {

// Each enum value with its wire name. from_name and the *_name functions search these in order, so
// an entry added here works in both directions.
constexpr std::array<std::pair<SipChannelState, const char*>, 4> state_names{{
    {SipChannelState::idle, "idle"},
    {SipChannelState::ringing, "ringing"},
    {SipChannelState::dialing, "dialing"},
    {SipChannelState::call, "call"},
}};
constexpr std::array<std::pair<SipMedia, const char*>, 3> media_names{{
    {SipMedia::none, "none"},
    {SipMedia::audio, "audio"},
    {SipMedia::t38, "t38"},
}};

// Searches the table in order for `name`. `out` is left untouched when nothing matches, so a
// caller must check the result before using it.
template <typename T, std::size_t N>
bool from_name(const std::array<std::pair<T, const char*>, N>& names, const std::string& name, T& out) {
    for (const auto& [value, text] : names)
        if (name == text) {
            out = value;
            return true;
        }
    return false;
}

// The dial characters a caller or called number may hold. Any other byte, such as a space, a quote
// or a control character, fails the whole event.
bool number_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '*' ||
           c == '#' || c == '.' || c == '_' || c == '-' || c == ',';
}

// Reads a required string of at most max_sip_number_bytes, then refuses it if any character fails
// number_char. An empty string passes the character loop.
bool read_number(const json& j, const char* key, std::string& out, std::string& error) {
    if (!read_string_field(j, key, max_sip_number_bytes, true, out, error)) return false;
    for (const char c : out)
        if (!number_char(c)) {
            error = std::string(key) + ": a character that is no dial character";
            return false;
        }
    return true;
}

}  // namespace

// A value outside the enum, such as one cast from an integer, falls back to "idle".
const char* sip_channel_state_name(SipChannelState state) {
    for (const auto& [value, name] : state_names)
        if (value == state) return name;
    return "idle";
}

// A value outside the enum falls back to "none".
const char* sip_media_name(SipMedia media) {
    for (const auto& [value, name] : media_names)
        if (value == media) return name;
    return "none";
}

bool sip_state_from_name(const std::string& name, SipChannelState& state) {
    return from_name(state_names, name, state);
}
bool sip_media_from_name(const std::string& name, SipMedia& media) { return from_name(media_names, name, media); }

// The size is checked before parsing, so an oversized line costs no JSON work. With
// allow_exceptions false, malformed text yields a discarded value, and is_object refuses it along
// with arrays, numbers and plain strings.
std::optional<SipEvent> read_sip_event(const std::string& line, std::string& error) {
    if (line.size() > max_sip_event_bytes) {
        error = "longer than " + std::to_string(max_sip_event_bytes) + " bytes";
        return std::nullopt;
    }
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    SipEvent e;
    std::string kind;
    // The 16-byte bound fits the longest kind name: "registration" is 12 bytes.
    if (!read_string_field(j, "event", 16, true, kind, error)) return std::nullopt;
    if (kind == "ready") {
        e.kind = SipEvent::Kind::ready;
        if (!read_strings_field(j, "channels", max_sip_channels, max_sip_event_bytes, true, e.channels, error))
            return std::nullopt;
        if (e.channels.empty()) {
            error = "channels: none";
            return std::nullopt;
        }
    } else if (kind == "registration") {
        e.kind = SipEvent::Kind::registration;
        std::int64_t status = 0;
        // status is bounded to 0..699, where 0 means no answer came and any other value is a SIP
        // status code.
        if (!read_bool_field(j, "registered", true, e.registered, error) ||
            !read_int_field(j, "status", 0, 699, true, status, error) ||
            !read_string_field(j, "reason", max_sip_reason_bytes, true, e.reason, error))
            return std::nullopt;
        // Bytes below 0x20 and DEL are refused. Bytes from 0x80 up, as in UTF-8, pass because the
        // cast makes them large unsigned values.
        for (const char c : e.reason)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                error = "reason: a control character";
                return std::nullopt;
            }
        e.status = static_cast<int>(status);
    } else if (kind == "channel") {
        e.kind = SipEvent::Kind::channel;
        std::int64_t channel = 0;
        std::string state, media;
        // The index is only bounded to 0..63 here. The receiver checks it against the channels the
        // running kivosip actually reported.
        if (!read_int_field(j, "channel", 0, max_sip_channels - 1, true, channel, error) ||
            !read_string_field(j, "state", 16, true, state, error) ||
            !read_string_field(j, "media", 16, true, media, error) || !read_number(j, "caller", e.caller, error) ||
            !read_number(j, "called", e.called, error))
            return std::nullopt;
        if (!from_name(state_names, state, e.state)) {
            error = "state: not idle, ringing, dialing or call";
            return std::nullopt;
        }
        if (!from_name(media_names, media, e.media)) {
            error = "media: not none, audio or t38";
            return std::nullopt;
        }
        // The range check above keeps this narrowing cast exact.
        e.channel = static_cast<int>(channel);
    } else if (kind == "dialled") {
        e.kind = SipEvent::Kind::dialled;
        std::int64_t channel = 0, status = 0;
        if (!read_int_field(j, "channel", 0, max_sip_channels - 1, true, channel, error) ||
            !read_int_field(j, "status", 0, 699, true, status, error))
            return std::nullopt;
        e.channel = static_cast<int>(channel);
        e.status = static_cast<int>(status);
    } else if (kind == "confirmed") {
        // A confirmed event carries no fields. For every kind, keys other than the ones read are
        // ignored.
        e.kind = SipEvent::Kind::confirmed;
    } else {
        error = "event: not ready, registration, channel, dialled or confirmed";
        return std::nullopt;
    }
    return e;
}

// Writes the same field names read_sip_event reads, so an event read from a line can be written
// back in the same shape.
json sip_event_json(const SipEvent& e) {
    switch (e.kind) {
    case SipEvent::Kind::ready: return json{{"event", "ready"}, {"channels", e.channels}};
    case SipEvent::Kind::registration:
        return json{
            {"event", "registration"}, {"registered", e.registered}, {"status", e.status}, {"reason", e.reason}};
    case SipEvent::Kind::dialled: return json{{"event", "dialled"}, {"channel", e.channel}, {"status", e.status}};
    case SipEvent::Kind::confirmed: return json{{"event", "confirmed"}};
    // channel leaves the switch to the return below, which also catches a kind outside the enum.
    case SipEvent::Kind::channel: break;
    }
    return json{{"event", "channel"},
                {"channel", e.channel},
                {"state", sip_channel_state_name(e.state)},
                {"media", sip_media_name(e.media)},
                {"caller", e.caller},
                {"called", e.called}};
}

namespace {

// One row of the dial table: a status, the class the job gives it, and the standard reason phrase
// for that status.
struct DialAnswer {
    int status;
    SipDialClass what;
    const char* words;
};

// Status 0 is not a SIP code: it means no final answer came in time, and it is classed as
// no_answer.
constexpr DialAnswer dial_answers[] = {
    {0, SipDialClass::no_answer, "no answer in time"},
    {403, SipDialClass::refused, "Forbidden"},
    {404, SipDialClass::refused, "Not Found"},
    {408, SipDialClass::no_answer, "Request Timeout"},
    {410, SipDialClass::refused, "Gone"},
    {480, SipDialClass::no_answer, "Temporarily Unavailable"},
    {484, SipDialClass::refused, "Address Incomplete"},
    {485, SipDialClass::refused, "Ambiguous"},
    {486, SipDialClass::busy, "Busy Here"},
    {487, SipDialClass::no_answer, "Request Terminated"},
    {600, SipDialClass::busy, "Busy Everywhere"},
    {603, SipDialClass::refused, "Decline"},
    {604, SipDialClass::refused, "Does Not Exist Anywhere"},
};

// nullptr for a status that is not in the table.
const DialAnswer* dial_answer(int status) {
    for (const DialAnswer& a : dial_answers)
        if (a.status == status) return &a;
    return nullptr;
}

}  // namespace

// Any status not listed, for example 500 or 503, is classed as failed.
SipDialClass sip_dial_class(int status) {
    const DialAnswer* a = dial_answer(status);
    return a != nullptr ? a->what : SipDialClass::failed;
}

// Worked examples: 486 gives "SIP 486 Busy Here", 500 gives "SIP 500", and 0 gives "SIP: no answer
// in time".
std::string sip_dial_reason(int status) {
    const DialAnswer* a = dial_answer(status);
    if (status == 0) return "SIP: no answer in time";
    return "SIP " + std::to_string(status) + (a != nullptr ? std::string(" ") + a->words : "");
}

}  // namespace kivo
