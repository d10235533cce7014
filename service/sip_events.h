// What the SIP line's program (kivosip) tells kivod on its standard
// output, one JSON object per line: its channels once their links exist,
// each answer to its registration, and each change of a channel. The far
// end's numbers travel in these lines, so each is read with every field's
// type, size and characters checked; a line of the wrong shape is dropped.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// The longest line read; a longer one is dropped whole.
inline constexpr std::size_t max_sip_event_bytes = 4096;
// The most channels a SIP line has.
inline constexpr std::size_t max_sip_channels = 64;
// The longest registration reason and caller or called number.
inline constexpr std::size_t max_sip_reason_bytes = 200;
inline constexpr std::size_t max_sip_number_bytes = 64;

enum class SipChannelState { idle, ringing, dialing, call };
enum class SipMedia { none, audio, t38 };

const char* sip_channel_state_name(SipChannelState state);
const char* sip_media_name(SipMedia media);
// False for a name that is none of them.
bool sip_state_from_name(const std::string& name, SipChannelState& state);
bool sip_media_from_name(const std::string& name, SipMedia& media);

struct SipEvent {
    enum class Kind { ready, registration, channel, dialled, confirmed };
    Kind kind = Kind::ready;
    std::vector<std::string> channels;  // ready: the channels' links, channel 0 first
    bool registered = false;            // registration
    int status = 0;                     // registration, dialled: the SIP status, 0 when no answer came
    std::string reason;                 // registration: printable
    int channel = 0;                    // channel, dialled: its index
    SipChannelState state = SipChannelState::idle;
    SipMedia media = SipMedia::none;
    std::string caller;  // channel: dial characters only
    std::string called;
};

// nullopt with a one-line `error` for a line that is no event of this
// shape: not JSON, an unknown event, a field of the wrong type or size,
// a reason with a control character, a number with a character outside
// 0-9 a-z A-Z + * # . _ - and the comma.
std::optional<SipEvent> read_sip_event(const std::string& line, std::string& error);
nlohmann::json sip_event_json(const SipEvent& event);

// What the final answer to a channel's dial (the "dialled" event: status
// 0 when none came in time) means for the job, as kivosip(8) tells it:
// busy (486, 600) and no answer (408, 480, 487, none) are retried as such,
// a permanent answer (the number does not exist or takes no calls: 403,
// 404, 410, 484, 485, 603, 604) ends the job at once, and any other is a
// failed call, retried. `reason` is "SIP 404 Not Found" (the standard
// words for the status, never the far end's).
enum class SipDialClass { busy, no_answer, refused, failed };
SipDialClass sip_dial_class(int status);
std::string sip_dial_reason(int status);

}  // namespace kivo
