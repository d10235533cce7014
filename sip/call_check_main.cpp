// kivosip-callcheck: two SIP user agents register at a SIP server (the
// first with its password, as user 100, password "secret"; a third one
// tries that user with a wrong password and must be refused), one calls the
// other (INVITE, 180, 200, ACK) and hangs up (BYE), then calls a user
// nobody registered (404), then calls again and hangs up while it rings
// (CANCEL: 487 on the called side). Before all that, the called user agent gets
// malformed SIP from the network (random bytes, an INVITE cut at every
// length, lengths that lie) and INVITEs straight from a stranger, not
// through the server, which it must drop or refuse, and then work as
// before. For testing the SIP part against a real server;
// each step is one line on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "line/log.h"
#include "sip/sip_stack.h"

namespace kivo::sip {
namespace {

const char offer[] =
    "v=0\r\no=kivo 1 1 IN IP4 127.0.0.1\r\ns=fax\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=image 40000 udptl t38\r\na=T38FaxVersion:0\r\na=T38FaxMaxDatagram:400\r\n"
    "a=T38FaxUdpEC:t38UDPRedundancy\r\n";
const char answer_sdp[] =
    "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=fax\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=image 40002 udptl t38\r\na=T38FaxVersion:0\r\na=T38FaxMaxDatagram:400\r\n";

const char invite[] =
    "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-hostile\r\n"
    "From: <sip:666@127.0.0.1>;tag=1\r\nTo: <sip:200@127.0.0.1>\r\n"
    "Call-ID: hostile@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:666@127.0.0.1:9>\r\n"
    "Max-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: 20\r\n\r\n"
    "v=0\r\no=x 1 1 IN IP4\r\n";

// Malformed SIP to port on loopback, from another loopback address than
// the server's; answers go to a port nobody reads.
void send_hostile(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    auto send = [&](const std::string& d) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    const std::string whole = invite;
    send(whole);  // well formed, but from a stranger
    for (std::size_t n = 1; n < whole.size(); n += 7) send(whole.substr(0, n));
    std::string lying = whole;
    lying.replace(lying.find("Content-Length: 20"), 18, "Content-Length: 99999999");
    send(lying);
    std::string zeros = whole;
    zeros[30] = '\0';
    send(zeros);
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        std::string junk(random() % 1500, '\0');
        for (char& c : junk) c = static_cast<char>(random());
        if (i % 2 == 0) junk = whole.substr(0, random() % whole.size()) + junk;
        send(junk);
    }
    ::close(fd);
}

struct Check {
    std::string server;
    int registered = 0;
    bool refused = false;  // the wrong password was refused
    // 0 registering, 1 calling, 2 up, 3 over, 4 calling nobody, 5 calling
    // again, 6 ringing (left unanswered), 7 done (cancelled)
    int step = 0;
    long tick = 0, hang_up_at = -1;
    SipCall* call = nullptr;
    bool failed = false;

    void fail(const char* what) {
        std::printf("FAIL: %s\n", what);
        failed = true;
        SipStack::stop();
    }
};

int run(const std::string& server) {
    Check c;
    c.server = server;
    SipStack* caller_stack = nullptr;
    SipStack caller({.registration =
                         [&](int status, const std::string& reason) {
                             std::printf("100 registration: %d %s\n", status, reason.c_str());
                             if (status == 200) ++c.registered;
                         },
                     .incoming = [&](SipCall& call) { caller_stack->reject(call, 486, "Busy Here"); },
                     .offer = {},
                     .answer = {},
                     .established =
                         [&](SipCall& call) {
                             std::printf("call up; answer of %zu bytes\n", call.remote_sdp.size());
                             c.step = 2;
                             c.hang_up_at = c.tick + 25;
                         },
                     .keep_alive = {},
                     .closed =
                         [&](SipCall&, int status) {
                             std::printf("caller: call over, status %d\n", status);
                             if (c.step == 4) {
                                 if (status != 404) c.fail("a call to nobody did not end with 404");
                                 c.step = 5;
                             }
                             c.call = nullptr;
                         },
                     .allowed = {},
                     .refused = {}});
    caller_stack = &caller;
    SipStack* called_stack = nullptr;
    SipStack called({.registration =
                         [&](int status, const std::string& reason) {
                             std::printf("200 registration: %d %s\n", status, reason.c_str());
                             if (status == 200) ++c.registered;
                         },
                     .incoming =
                         [&](SipCall& call) {
                             std::printf("incoming call from %s to %s\n", call.caller.c_str(), call.called.c_str());
                             if (call.caller != "100" || call.called != "200") c.fail("caller or DID wrong");
                             if (c.step == 1) {
                                 called_stack->answer(call, answer_sdp);
                             } else {
                                 c.step = 6;
                                 c.hang_up_at = c.tick + 25;
                             }
                         },
                     .offer = {},
                     .answer = {},
                     .established = [&](SipCall&) {},
                     .keep_alive = {},
                     .closed =
                         [&](SipCall&, int status) {
                             std::printf("called: call over, status %d\n", status);
                             if (c.step == 6) {
                                 if (status != 487) c.fail("a cancelled call did not end with 487");
                                 c.step = 7;
                                 SipStack::stop();
                                 return;
                             }
                             if (c.step != 2 || status != 0) c.fail("the called side's call did not end by BYE");
                             c.step = 3;
                         },
                     .allowed = {},
                     .refused = {}});
    called_stack = &called;
    SipStack intruder({.registration =
                           [&](int status, const std::string& reason) {
                               std::printf("100 with a wrong password: %d %s\n", status, reason.c_str());
                               if (status == 200) c.fail("registered with a wrong password");
                               if (status >= 400 || status == 0) c.refused = true;
                           },
                       .incoming = [&](SipCall&) { c.fail("a call for the refused user agent"); },
                       .offer = {},
                       .answer = {},
                       .established = [&](SipCall&) {},
                       .keep_alive = {},
                       .closed = [&](SipCall&, int) {},
                       .allowed = {},
                       .refused = {}});
    std::string error;
    if (!caller.start("127.0.0.1", 0, error) || !called.start("127.0.0.1", 0, error) ||
        !intruder.start("127.0.0.1", 0, error) || !caller.register_at(server, "100", "secret", error) ||
        !called.register_at(server, "200", "", error) || !intruder.register_at(server, "100", "wrong", error)) {
        std::printf("FAIL: %s\n", error.c_str());
        return 1;
    }
    send_hostile(called.port());
    std::printf("sent malformed SIP to the called user agent\n");
    SipStack::run([&] {
        ++c.tick;
        if (c.tick > 500) c.fail("not done within 10 s");
        if (c.step == 0 && c.registered == 2 && c.refused) {
            c.step = 1;
            c.call = caller.call("sip:200@" + server, offer, error);
            if (c.call == nullptr) c.fail(error.c_str());
        }
        if (c.step == 2 && c.tick == c.hang_up_at) caller.hang_up(*c.call);
        if (c.step == 3) {
            c.step = 4;
            if (caller.call("sip:300@" + server, offer, error) == nullptr) c.fail(error.c_str());
        }
        if (c.step == 5) {
            c.step = 6;  // until the called side rings
            c.hang_up_at = -1;
            c.call = caller.call("sip:200@" + server, offer, error);
            if (c.call == nullptr) c.fail(error.c_str());
        }
        if (c.step == 6 && c.tick == c.hang_up_at && c.call != nullptr) caller.hang_up(*c.call);
    });
    if (c.failed || c.step != 7) return 1;
    std::printf("PASS\n");
    return 0;
}

}  // namespace
}  // namespace kivo::sip

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: kivosip-callcheck HOST:PORT\n", stderr);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Refused calls are logged from this verbosity up.
    kivo::line::set_verbosity(kivo::line::log_modem);
    return kivo::sip::run(argv[1]);
}
