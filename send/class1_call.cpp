// A Class 1 call as a sequence of steps, each returning the next, and the
// helpers the steps share.
#include <cstdio>

#include "modem/modem.h"
#include "modem/serial.h"
#include "platform/clock.h"
#include "send/class1_steps.h"
#include "send/send_console.h"

namespace kivo {

namespace class1 {

void wait_until(ModemSession& m, std::uint64_t tick) {
    while (clock_now() < tick) serial_idle_until(m.port, tick);
}

void cancel_and_settle(ModemSession& m) {
    hdlc_send_can(m.port);
    modem_wait_reply(m, 2, "OK", 30);
}

void report_unknown_frame(const char* what, const char* label, const HdlcFrame& frame) {
    std::fputs(what, stdout);
    print_abort_notice();
    std::fputs(label, stdout);
    std::fputs(hdlc_octets_text(frame).c_str(), stdout);
    print_newline();
}

}  // namespace class1

CallEnd class1_send_fax(Class1Call& c1, SendCall& call) {
    using class1::Next;
    Next next = class1::identify(c1, call);
    while (true) {
        // The device gone or a stop request: straight to the hang-up.
        if (serial_call_over(call.modem.port)) next = Next::hang_up;
        switch (next) {
        case Next::negotiate: next = class1::negotiate(c1, call); break;
        case Next::page_start: next = class1::send_page(c1, call); break;
        case Next::orderly: std::fflush(stdout); return CallEnd::orderly;
        case Next::hang_up: std::fflush(stdout); return CallEnd::hang_up;
        }
    }
}

bool send_dcn(Class1Call& c1) { return hdlc_send_frame(c1.link, c1.frame_dcn, true, 500) == 1; }

}  // namespace kivo
