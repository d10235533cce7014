// SIP for the SIP line: registration and calls, on the event loop that
// runs all channels. The only part of the system that uses libre, so that
// a change in libre's interface changes this file and its source alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kivo::sip {

class SipStack;

// One call, placed or answered. Valid until its closed handler has run.
struct SipCall {
    SipStack* stack = nullptr;
    bool outgoing = false;
    std::string caller;      // the calling user (only safe characters kept)
    std::string called;      // the called user, the DID
    std::string remote_sdp;  // the far end's last session description
    struct Session;
    Session* session = nullptr;
};

struct SipHandlers {
    // Each answer to a REGISTER: 200 when registered; a status of 0 when
    // no answer came (reason says why).
    std::function<void(int status, const std::string& reason)> registration;
    // An INVITE for a new call (it has been answered 180 Ringing): answer
    // it with answer() or reject().
    std::function<void(SipCall& call)> incoming;
    // The far end's offer within a call (a re-INVITE): returns our answer,
    // or an empty one to refuse it (488).
    std::function<std::string(SipCall& call, const std::string& sdp)> offer;
    // The far end's answer to our offer (in the 200 to an INVITE or a
    // re-INVITE, or in the ACK to our 200 when the INVITE had none).
    std::function<void(SipCall& call, const std::string& sdp)> answer;
    // The call is up (answered and acknowledged).
    std::function<void(SipCall& call)> established;
    // The answer to a keep-alive (see keep_alive): its SIP status, 0 when
    // none came.
    std::function<void(int status)> keep_alive;
    // The call is over: status 0 after a BYE from either side, else the
    // SIP status that ended it (486 busy, 404, 480 ...; 408 on a timeout;
    // 487 when the caller cancelled a call not yet answered).
    std::function<void(SipCall& call, int status)> closed;
    // Whether a request from address:port (numeric) may start a call
    // although it is not from the registered server's address and port;
    // none: only the server's.
    std::function<bool(const std::string& address, int port)> allowed;
    // An INVITE refused (403) for where it came from ("address:port").
    std::function<void(const std::string& source)> refused;
};

class SipStack {
public:
    explicit SipStack(SipHandlers handlers);
    ~SipStack();
    SipStack(const SipStack&) = delete;
    SipStack& operator=(const SipStack&) = delete;

    // Listens for SIP on UDP at host:port (port 0: any free one).
    bool start(const std::string& host, int port, std::string& error);
    int port() const;

    // Registers user at server ("address:port") and keeps the registration;
    // with a password, answers digest challenges. Calls are taken from that
    // server's address and port only (5060 when it names none), and from
    // the sources the allowed handler takes.
    bool register_at(const std::string& server, const std::string& user, const std::string& password,
                     std::string& error);

    // Ends the registration (a REGISTER with expiry 0 goes out while the
    // loop runs on).
    void unregister();
    // Asks the server, with an OPTIONS to the registered user's own
    // address, whether it still knows the line: a server that lost the
    // registration answers 404 (or 480), one that has it forwards the
    // request here, where it is answered. The answer goes to
    // handlers.keep_alive; false when one is still awaited (or no
    // registration was asked for).
    bool keep_alive();
    // The address this machine reaches others from (for media on a line
    // listening on all addresses); the loopback address when none.
    static std::string source_address(bool v6);

    // Calls uri ("sip:number@server") offering sdp.
    SipCall* call(const std::string& uri, const std::string& sdp, std::string& error);
    void answer(SipCall& call, const std::string& sdp);
    void reject(SipCall& call, int status, const std::string& reason);
    // Offers new media in a call that is up (a re-INVITE); the answer
    // comes to the answer handler. A far end that answers 491 (its own
    // re-INVITE crossed ours) gets ours again a few seconds later.
    bool modify(SipCall& call, const std::string& sdp);
    // Ends a call: BYE when up, CANCEL while it rings.
    void hang_up(SipCall& call);

    // The event loop shared by SIP and the channels: runs until stop(),
    // calling tick every 20 ms. Once per process at a time.
    static int run(std::function<void()> tick);
    static void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::sip
