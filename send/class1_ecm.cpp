// The message phase of a Class 1 call under error correction: the page is
// coded whole, cut into blocks of FCD frames that the host frames itself,
// and each block is followed by PPS and the receiver's answer. A PPR
// brings back only the frames it marks; after the fourth PPR for a block
// the call continues to correct at a lower speed (CTC) while the block
// makes progress, else it ends the block's retransmission (EOR).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "modem/ecm.h"
#include "modem/modem.h"
#include "modem/serial.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "send/class1_steps.h"
#include "send/send_console.h"
#include "send/page_data.h"

namespace kivo::class1 {

namespace {

// Gaps in ticks, measured from the end of the previous exchange.
constexpr std::uint16_t gap_before_data = 20;  // the answer to the page data command
constexpr std::uint16_t gap_before_command = 18;
constexpr int command_resends = 3;               // a PPS, CTC, EOR or RR unanswered or met with CRP
constexpr int pprs_before_ctc = 4;               // PPRs for one block before CTC or EOR
constexpr std::uint16_t not_ready_ticks = 8739;  // 60 s of RNR at most (T5)

// The frame code without its X bit: the far end's answers are recognised
// whichever way it sets it.
bool is(std::uint8_t code, std::uint8_t fcf) { return (code & 0x7F) == (fcf & 0x7F); }

struct Block {
    const std::uint8_t* data;
    std::size_t size;
    int frame_octets;
    int frames;
    int number;        // the block counter within the page
    std::uint8_t ppm;  // the post-page message of PPS and EOR (as exchanged), 0 (NULL) within a page
};

enum class BlockEnd { confirmed, uncorrected, failed, page_again };

// One high-speed transmission of the frames `which` marks, with the long
// training after CTC. False when the modem refused it, never said it was
// sent (no OK after the DLE ETX), or the call ended.
bool transmit_block(Class1Call& c1, const Block& b, const EcmFrameMap& which, bool long_training) {
    ModemSession& m = c1.modem();
    wait_until(m, clock_now() + gap_before_data);
    modem_send_command(m, (long_training ? c1.train_command : c1.data_command).c_str());
    if (modem_wait_reply(m, 7, "CONNECT", 500) != reply_connect) {
        std::printf("Time out ERROR\n");
        cancel_and_settle(m);
        return false;
    }
    const std::vector<std::uint8_t> bits = ecm_block_bits(b.data, b.size, b.frame_octets, which);
    serial_flow_on(m.port);
    bool sent = true;
    for (std::size_t i = 0; i < bits.size() && sent; ++i)
        sent = offer_within_hold_limit(m.port, bits[i]) && (bits[i] != dle || offer_within_hold_limit(m.port, dle));
    sent = sent && offer_within_hold_limit(m.port, dle) && offer_within_hold_limit(m.port, etx);
    serial_flow_off(m.port);
    if (!sent) {
        std::printf("Transmission ERROR\n");
        cancel_and_settle(m);
        return false;
    }
    // The block is on the line only once the modem says OK; without it the
    // receiver may hold part of it, and a PPS could get it confirmed.
    const int rate = speed_table[static_cast<std::size_t>(c1.speed_index)].bit_rate;
    if (modem_wait_reply(m, 2, "OK", data_end_ticks(rate)) != reply_ok) {
        std::printf("Transmission ERROR\n");
        cancel_and_settle(m);
        return false;
    }
    return !serial_call_over(m.port);
}

// Sends `command` and returns the far end's answer (in frame_rx): sent
// again when no answer comes or CRP does, RNR answered with RR until the
// receiver is ready. An answer whose check is wrong is listened for once
// more (see receive_answer), then counts as none; so is one not heard at
// all after the first PPS of a block (`after_data`). A DIS sequence (CSI,
// NSF, DIS) is read to its DIS. 0 when no usable answer came.
std::uint8_t exchange(Class1Call& c1, HdlcFrame command, const char* name, bool after_data = false) {
    ModemSession& m = c1.modem();
    int resends = command_resends;
    std::uint64_t ready_by = 0;  // set by the first RNR
    for (bool first = true;; first = false) {
        wait_until(m, clock_now() + gap_before_command);
        if (!hdlc_send_frame(c1.link, command, true, 700)) {
            std::printf("Send %s error %d. ", name, c1.link.last_frame_reply);
            print_abort_notice();
            return 0;
        }
        delay_10ms(m, 2);
        if (!receive_answer(c1, name, after_data && first)) {
            std::printf("%s response not received. ", name);
            cancel_and_settle(m);
            delay_10ms(m, 2);
            if (resends-- <= 0 || serial_call_over(m.port)) {
                print_abort_notice();
                return 0;
            }
            std::printf("Try resend %s\n", name);
            continue;
        }
        const std::uint8_t code = hdlc_frame_code(c1.frame_rx);
        if (is(code, fcf_crp)) {
            if (resends-- <= 0) {
                std::printf("CRP received 3 times. ");
                print_abort_notice();
                return 0;
            }
            std::printf("CRP -> Resend %s\n", name);
            continue;
        }
        if (is(code, fcf_rnr)) {
            if (ready_by == 0) ready_by = clock_now() + not_ready_ticks;
            if (clock_now() >= ready_by) {
                std::printf("Remote FAX not ready. ");
                print_abort_notice();
                return 0;
            }
            command = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_rr)});
            name = "RR";
            resends = command_resends;
            continue;
        }
        return code;
    }
}

// The frames a PPR asks for, among the block's.
EcmFrameMap requested_frames(const HdlcFrame& ppr, int frames) {
    EcmFrameMap map{};
    for (std::size_t i = 0; i < map.size() && static_cast<int>(3 + i) < ppr.length; ++i) map[i] = ppr.octets[3 + i];
    EcmFrameMap within{};
    for (int n = 0; n < frames; ++n)
        if (ecm_map_has(map, n)) ecm_map_set(within, n);
    return within;
}

BlockEnd unexpected_answer(const Class1Call& c1, std::uint8_t code) {
    if (is(code, fcf_dcn_in))
        std::printf("DCN -> Remote FAX disconnected.\n");
    else if (code != 0)
        report_unknown_frame("Unknown PPS response. ", "PPS = ", c1.frame_rx);
    return BlockEnd::failed;
}

BlockEnd send_block(Class1Call& c1, SendCall& call, const Block& b) {
    EcmFrameMap which = ecm_map_first(b.frames);
    int pprs = 0;
    int progress = 0;  // frames received well since the block began or the last CTC
    bool long_training = false;
    while (true) {
        if (!transmit_block(c1, b, which, long_training)) return BlockEnd::failed;
        long_training = false;
        const int sent = ecm_map_count(which, b.frames);
        const HdlcFrame pps =
            hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_pps), b.ppm,
                             static_cast<std::uint8_t>(c1.ecm_pages & 0xFF), static_cast<std::uint8_t>(b.number & 0xFF),
                             static_cast<std::uint8_t>(b.frames - 1)});
        const std::uint8_t code = exchange(c1, pps, "PPS", true);
        if (is(code, fcf_mcf)) return BlockEnd::confirmed;
        if (is(code, fcf_dis)) {
            // The receiver went back to phase B: after a new DCS and
            // training the block goes again whole, as at its start.
            const Coding coded = call.wire.coding;
            if (back_to_phase_b(c1, call) != Next::negotiate || !train_until_confirmed(c1, call))
                return BlockEnd::failed;
            if (!c1.ecm || call.wire.coding != coded) return BlockEnd::page_again;
            which = ecm_map_first(b.frames);
            pprs = 0;
            progress = 0;
            continue;
        }
        if (!is(code, fcf_ppr)) return unexpected_answer(c1, code);
        which = requested_frames(c1.frame_rx, b.frames);
        const int again = ecm_map_count(which, b.frames);
        progress += std::max(0, sent - again);
        std::printf("PPR -> %d frame(s) to send again\n", again);
        if (++pprs < pprs_before_ctc) continue;
        pprs = 0;
        if (progress > 0 && choose_ctc_speed(c1, call)) {
            progress = 0;
            std::printf("CTC -> continue at %d bps\n", speed_table[static_cast<std::size_t>(c1.speed_index)].bit_rate);
            const HdlcFrame ctc =
                hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_ctc), 0x00, c1.frame_dcs.octets[4]});
            const std::uint8_t answer = exchange(c1, ctc, "CTC");
            if (!is(answer, fcf_ctr)) return unexpected_answer(c1, answer);
            long_training = true;
            continue;
        }
        std::printf("EOR -> block not corrected\n");
        const HdlcFrame eor = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_eor), b.ppm});
        const std::uint8_t answer = exchange(c1, eor, "EOR");
        if (!is(answer, fcf_err)) return unexpected_answer(c1, answer);
        return BlockEnd::uncorrected;
    }
}

}  // namespace

Next send_page_ecm(Class1Call& c1, SendCall& call) {
    ModemSession& m = c1.modem();
    const bool last = last_page(call);
    std::printf("Sending Page %d\n", call.page_no);
    std::fflush(stdout);
    const std::vector<std::uint8_t> data = coded_page(call.document.store, call.wire);
    const int frame_octets = c1.dis_small_frames ? ecm_small_frame_octets : ecm_frame_octets;
    const std::size_t block_octets = static_cast<std::size_t>(frame_octets) * ecm_block_frames;
    const std::size_t blocks = std::max<std::size_t>(1, (data.size() + block_octets - 1) / block_octets);
    for (std::size_t k = 0; k < blocks; ++k) {
        Block b{};
        const std::size_t from = k * block_octets;
        b.data = data.data() + from;
        b.size = std::min(block_octets, data.size() - from);
        b.frame_octets = frame_octets;
        b.frames = ecm_frames_for(b.size, frame_octets);
        b.number = static_cast<int>(k);
        b.ppm = k + 1 < blocks ? 0x00 : fcf_octet(last ? fcf_eop : fcf_mps);
        const BlockEnd end = send_block(c1, call, b);
        if (end == BlockEnd::failed) return serial_call_over(m.port) ? Next::hang_up : Next::orderly;
        // The new DIS offers no error correction, or another coding: the
        // page goes again whole as the new DCS says.
        if (end == BlockEnd::page_again) return Next::page_start;
        if (end == BlockEnd::uncorrected) {
            // The receiver holds the page with frames missing: it is not
            // counted as delivered, and the call ends here.
            std::printf("Page %d not corrected. ", call.page_no);
            print_abort_notice();
            return Next::orderly;
        }
        console_put_char('^');
    }
    print_newline();
    ++c1.ecm_pages;
    c1.dis_budget = 3;
    return on_mcf(call, last);
}

}  // namespace kivo::class1
