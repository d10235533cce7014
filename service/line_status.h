// What each fax line is doing right now, as kivod learns it from its
// call children's reports: the phase, the number and job of a call, the
// rate and error correction, the page of the pages, the remote's
// identifier, since when, and the last error the line saw. Told as one
// line of text (kivoq status, the web page's Lines view) and as JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "queue/job.h"
#include "service/child_report.h"
#include "service/sip_events.h"

namespace kivo {

struct LineStatus {
    enum class Phase {
        idle,       // no call (a receiver, when there is one, waits for rings)
        resting,    // the port failed and is not used for a while
        starting,   // a call's process starts and sets up the modem
        dialling,   // dialling `number`
        training,   // training at `rate`
        sending,    // sending `page` of `pages` at `rate`
        answering,  // a call rang in and is being answered
        receiving,  // receiving `page`
        trouble,    // the port serves no calls: its device or modem failed, `last_error` tells why
    };
    std::string line;  // the port's device
    Phase phase = Phase::idle;
    std::int64_t job = 0;     // the job of a sending call, else 0
    std::uint32_t owner = 0;  // its owner
    std::string number;       // its number
    int rate = 0;
    bool ecm = false;
    int page = 0;
    int pages = 0;
    std::string remote;           // the far end's identifier (printable)
    std::int64_t since = 0;       // when the phase began (seconds since the epoch)
    std::int64_t changed_ms = 0;  // when anything shown last changed (milliseconds since the epoch)
    std::string last_error;       // the last failure on this line, kept across calls
    // A channel of the SIP line (sip true) tells its own state besides:
    // whether the line is registered (and the registrar's answer or why
    // not), and the channel's call and media. Kept across calls.
    bool sip = false;
    bool registered = false;
    std::string registration;
    std::int64_t confirmed = 0;  // when the server last confirmed the registration (seconds since the epoch), 0: never
    SipChannelState sip_state = SipChannelState::idle;
    SipMedia media = SipMedia::none;
};

const char* line_phase_name(LineStatus::Phase phase);

// The changes, each at `now_ms` (milliseconds since the epoch).
// A sending call of `job` to `number` started on the line.
void line_call_started(LineStatus& s, std::int64_t job, std::uint32_t owner, const std::string& number,
                       std::int64_t now_ms);
// A report from the line's child. True when it changed what is shown.
bool line_take_report(LineStatus& s, const ChildReport& report, std::int64_t now_ms);
// The call or receiver ended: idle again, or resting; `error` (when not
// empty) becomes the line's last error.
void line_ended(LineStatus& s, const std::string& error, bool resting, std::int64_t now_ms);

// A sending call's end as the line's last error: empty for a delivered
// fax, else the outcome and its reason.
std::string line_error(CallOutcome outcome, const std::string& reason);

// The status as a user sees it: a call of someone else's job (or any
// reception, for a user who is no administrator) without its number, job
// and remote identifier.
LineStatus line_status_seen_by(const LineStatus& s, std::uint32_t uid, bool admin);

// The phase alone ("dialling 5551234", "sending page 2 of 3 at 14400 bps
// with ECM"), as a job in a call shows it.
std::string line_phase_text(const LineStatus& s);
// A SIP channel's own state ("SIP registered; channel in a call over
// T.38"), empty for a modem's port.
std::string line_sip_text(const LineStatus& s);
// One line: the device, the phase, a SIP channel's state, the remote, the job, the time in the
// phase, the last error.
std::string line_status_text(const LineStatus& s, std::int64_t now);

nlohmann::json line_status_json(const LineStatus& s);
// nullopt when `j` is no line status, or a field has the wrong type or size.
std::optional<LineStatus> line_status_from_json(const nlohmann::json& j);

}  // namespace kivo
