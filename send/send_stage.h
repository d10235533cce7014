// How far a sending call got, kivosend's exit status: apart from the rest
// of the send code, so that the fax service reads a sending child's status
// with this header alone.
#pragma once

#include <cstdint>

namespace kivo {

// How far a sending call got: kivosend's exit status (the value) and the
// child's "end S" in the fax service. The modem work starts at
// modem_not_initialised and moves down as the call goes on; dialling that
// ends without a connection leaves one of the last three.
enum class SendStage : std::int16_t {
    complete = 0,               // every page confirmed
    some_pages_sent = 1,        // some pages confirmed, not all
    no_page_confirmed = 2,      // the remote fax known, no page confirmed
    not_negotiated = 3,         // connected, the negotiation did not complete
    not_connected = 4,          // dialling ended without a connection
    modem_unusable = 5,         // initialised, but no usable fax class or capability
    modem_not_initialised = 6,  // the modem did not initialise
    no_dial_tone = 10,
    busy = 11,
    no_answer = 12,
};

// The exit status a stage is reported as.
constexpr int status_of(SendStage stage) { return static_cast<int>(stage); }
// The stage an exit status names; false for any other status (a stop
// request's 128 + signal, 255, or a value no stage has).
bool stage_of_status(int status, SendStage& stage);

}  // namespace kivo
