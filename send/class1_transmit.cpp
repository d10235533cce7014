// The message phase and phase D of a Class 1 call: each page through the
// page data command, then MPS or EOP, and the receiver's verdict.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "modem/modem.h"
#include "modem/serial.h"
#include "platform/clock.h"
#include "send/class1_steps.h"
#include "send/send_console.h"
#include "document/input_files.h"
#include "send/page_data.h"

namespace kivo::class1 {

namespace {

// Gaps in ticks, measured from the end of the previous exchange.
constexpr std::uint16_t gap_before_data = 20;  // CFR or MCF to the page data command
constexpr std::uint16_t gap_before_mps = 18;
constexpr std::uint16_t gap_before_eop = 19;
constexpr std::uint16_t gap_after_mcf = 20;  // MCF to the next page's start
constexpr int post_message_resends = 3;

// After the data's DLE ETX the modem still sends what it holds before it
// says OK: a transmit buffer of a few KB takes seconds at the lower rates
// (4 KB: 4.6 s at 7200 bit/s, 13.7 s at 2400). The wait allows for 8 KB at
// the data's rate beyond the 400 ticks it always had.
constexpr std::uint64_t data_end_base_ticks = 400;
constexpr std::int64_t modem_buffer_bits = 8192 * 8;

// The next page into the store. False (message printed by the loader)
// when it cannot be loaded: the call ends rather than send the previous
// page again in its place.
bool next_page(SendCall& call) {
    ++call.page_no;
    return load_next_page(call.document);
}

// Sends MPS or EOP; false (after the message) when the modem refused it.
bool send_post_message(Class1Call& c1, bool last) {
    if (hdlc_send_frame(c1.link, last ? c1.frame_eop : c1.frame_mps, true, 700)) return true;
    std::printf(last ? "Send EOP error %d. " : "Send MPS error %d. ", c1.link.last_frame_reply);
    print_abort_notice();
    return false;
}

// The page just sent is the far end's now: whoever follows the call hears
// of it before anything else happens.
void page_confirmed(const SendCall& call) {
    if (call.on_page_confirmed) call.on_page_confirmed(call.page_no);
}

}  // namespace

bool last_page(const SendCall& call) { return call.page_no >= call.page_total; }

std::uint64_t data_end_ticks(int bit_rate) {
    const std::int64_t rate = std::max(bit_rate, 2400);
    const auto drain = ticks_in(std::chrono::milliseconds(modem_buffer_bits * 1000 / rate));
    return data_end_base_ticks + static_cast<std::uint64_t>(drain.count());
}

Next on_mcf(SendCall& call, bool last) {
    ModemSession& m = call.modem;
    page_confirmed(call);
    if (last) {
        std::printf("Transmission OK.\n");
        call.stage = SendStage::complete;
        return Next::orderly;
    }
    call.stage = SendStage::some_pages_sent;
    const std::uint64_t start = clock_now();
    if (!next_page(call)) return Next::orderly;
    wait_until(m, start + gap_after_mcf);
    return Next::page_start;
}

namespace {

Next on_rtn(Class1Call& c1, SendCall& call) {
    ModemSession& m = c1.modem();
    std::printf("RTN -> Page received bad.\n");
    if (call.page_retries <= 0) return Next::orderly;
    --call.page_retries;
    if (!choose_speed(c1, call, false)) return Next::orderly;
    std::printf("Attempting to re-send page\n");
    delay_10ms(m, 120);
    return Next::negotiate;  // the store still holds the page
}

// Phase D: the post-page message and the receiver's answer to it. A
// message that gets no answer, or a spoilt one and nothing after it, is
// sent again (three times; the first listened for longer, see
// receive_answer); a DIS means the receiver went back to phase B, and so
// the call does: a new DCS and training, then the page again.
Next phase_d(Class1Call& c1, SendCall& call) {
    ModemSession& m = call.modem;
    const bool last = last_page(call);
    const std::uint64_t start = clock_now();
    int resends_left = post_message_resends;
    while (true) {
        wait_until(m, start + (last ? gap_before_eop : gap_before_mps));
        if (!send_post_message(c1, last)) return Next::orderly;
        delay_10ms(m, 2);
        if (!receive_answer(c1, "PPM", resends_left == post_message_resends)) {
            std::printf("PPM response not received. ");
            cancel_and_settle(m);
            delay_10ms(m, 2);
            if (resends_left <= 0) {
                print_abort_notice();
                return Next::orderly;
            }
            --resends_left;
            std::printf("Try resend PPM\n");
            continue;
        }
        switch (hdlc_frame_code(c1.frame_rx)) {
        case fcf_mcf: c1.dis_budget = 3; return on_mcf(call, last);
        case fcf_rtp:
            std::printf("RTP -> Page received acceptable\n");
            c1.dis_budget = 3;
            page_confirmed(call);
            if (last || !next_page(call)) return Next::orderly;
            return Next::negotiate;
        case fcf_rtn: return on_rtn(c1, call);
        case fcf_dis:
        case fcf_dis | 0x80: return back_to_phase_b(c1, call);  // the store still holds the page
        case fcf_crp:
            if (resends_left <= 0) {
                std::printf("CRP received 3 times. ");
                print_abort_notice();
                return Next::orderly;
            }
            --resends_left;
            std::printf("CRP -> Resend PPM\n");
            continue;
        case fcf_dcn_in: std::printf("DCN -> Remote FAX disconnected.\n"); return Next::orderly;
        default: report_unknown_frame("Unknown PPM response. ", "PPM = ", c1.frame_rx); return Next::orderly;
        }
    }
}

}  // namespace

Next send_page(Class1Call& c1, SendCall& call) {
    tell_phase(call, SendPhase::page);
    if (c1.ecm) return send_page_ecm(c1, call);
    ModemSession& m = c1.modem();
    wait_until(m, clock_now() + gap_before_data);
    modem_send_command(m, c1.data_command.c_str());
    if (modem_wait_reply(m, 7, "CONNECT", 500) != reply_connect) std::printf("Time out ERROR\n");
    serial_flow_on(m.port);
    const bool whole = send_page_data(call);
    print_newline();
    if (!whole) {
        // The modem held the page back past the hold limit: the page is cut
        // short, and a post-page message could get it confirmed as if whole.
        std::printf("Transmission ERROR\n");
        cancel_and_settle(m);
        return Next::orderly;
    }
    const int rate = speed_table[static_cast<std::size_t>(c1.speed_index)].bit_rate;
    if (modem_wait_reply(m, 2, "OK", data_end_ticks(rate)) != reply_ok) {
        std::printf("Transmission ERROR\n");
        cancel_and_settle(m);
    }
    // The device gone or a stop request: no post-page message to send.
    if (serial_call_over(m.port)) return Next::hang_up;
    return phase_d(c1, call);
}

}  // namespace kivo::class1
