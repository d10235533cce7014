// The SIP line: its channels (Class 1 fax modems on pseudo-terminals)
// joined to SIP calls through one SIP stack, all on one event loop with
// one 20 ms tick. A program dialling on a channel places a call to
// sip:NUMBER@SipServer; a call from the server rings a free channel, with
// the caller's number and the number called after RING. Calls start on
// G.711 and switch to T.38 by re-INVITE when the fax tones are heard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "line/class1_modem.h"
#include "settings/sip_config.h"

namespace kivo::sip {

// What the line reports, for its owner (kivod reads them as JSON lines).
struct LineEvents {
    // Each answer to a REGISTER (status 0: no answer; reason printable).
    std::function<void(int status, const std::string& reason)> registration;
    // A channel's state changed: state idle | ringing | dialing | call,
    // media none | audio | t38; caller and called only of safe characters.
    std::function<void(int channel, const char* state, const char* media, const std::string& caller,
                       const std::string& called)>
        channel;
    // A channel's dial ended before a call: the final SIP status (0 when no
    // answer came in time). Told before the modem's result code.
    std::function<void(int channel, int status)> dialled;
    // The server confirmed the registration (a keep-alive answered, or a
    // refresh accepted); told each time.
    std::function<void()> confirmed;
};

class SipLine : private line::CallControl {
public:
    SipLine(SipConfig config, LineEvents events);
    ~SipLine() override;
    SipLine(const SipLine&) = delete;
    SipLine& operator=(const SipLine&) = delete;

    // Binds SIP at SipListen, opens each channel's media sockets and
    // pseudo-terminal (linked as links_dir/sip0 ...) and registers.
    bool open(const std::string& links_dir, std::string& error);
    const std::vector<std::string>& links() const { return links_; }

    // One 20 ms tick for all channels.
    void tick();
    // Ends the calls (BYE, CANCEL) and unregisters; the loop should run a
    // little longer for those requests to go out.
    void close();

    struct Slot;

private:
    void dial(line::Class1Modem& modem, const std::string& number) override;
    void answer(line::Class1Modem& modem) override;
    void hang_up(line::Class1Modem& modem) override;

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<std::string> links_;
};

// The number to put in sip:NUMBER@server from a dial string: digits and
// * # + kept, separators and dial modifiers (T P W , ! @ ; - blanks and
// brackets) dropped; empty when anything else is in it or nothing is left.
std::string sip_number(const std::string& dial_string);

}  // namespace kivo::sip
