// The answering side's pages under error correction: each block received
// at bit level, the frames it lacks asked for again with PPR, CTC and EOR
// taken, and the page written whole before its last answer.
#include <cstdio>
#include <string_view>
#include <vector>

#include "coding/bit_order.h"
#include "modem/ecm.h"
#include "modem/hdlc_bits.h"
#include "modem/modem.h"
#include "modem/serial.h"
#include "platform/clock.h"
#include "platform/output_file.h"
#include "receive/class1_receive_steps.h"
#include "receive/page_decode.h"

namespace kivo::class1_rx {

namespace {

// Error correction: a block's training comes within a few seconds of the
// answer that asked for it; a modem that missed it is given up on after
// this, and the block's PPS is waited for instead.
constexpr std::uint16_t block_connect_ticks = 1500;
// A PPS follows the block's data, which takes up to about 40 s at the
// lowest rate CTC leaves; the commands after a block are waited for this
// long (T2 with room for a whole block).
constexpr std::uint16_t block_command_ticks = 8739;

// The post-page message octet of a PPS or EOR (as exchanged) as what comes
// next; NULL (0) is the end of a block within the page.
PostMessage after_page(std::uint8_t ppm) {
    switch (bit_reverse_table[ppm] & code_without_x) {
    case fcf_mps& code_without_x: return PostMessage::next_page;
    case fcf_eom& code_without_x: return PostMessage::renegotiate;
    default: return PostMessage::last_page;
    }
}

// One block's transmission at bit level: the frames whose check is right
// go into the block. A transmission the modem does not connect to (its
// training lost in noise, "+FCERROR" when the caller is already back on
// V.21) brings no frames; the PPR that follows asks for them.
void receive_block_data(ReceiveCall& call, ReceiveBlocks& blocks, std::vector<std::uint8_t*>& table, int code) {
    ModemSession& m = call.modem;
    if (!send_receive_command(m, code)) std::printf("AT+FRM Failed\n");
    const int reply = modem_wait_reply(m, 7, "CONNECT", block_connect_ticks);
    if (reply != reply_connect) {
        std::printf("No data %d ... ", reply);
        if (reply == reply_timeout) cancel_receive(m);
        return;
    }
    start_capture(call, blocks, table);
    wait_capture(m.port, call.capture, page_capture_ticks);
    serial_flow_off(m.port);
    if (serial_call_over(m.port)) return;
    HdlcBitReader reader(4 + ecm_frame_octets + 2);
    const Capture& c = call.capture;
    const std::size_t full = capture_block_index(c);
    for (std::size_t i = 0; i < full; ++i) hdlc_read_bits(reader, capture_block(c, i), c.block_size);
    hdlc_read_bits(reader, capture_block(c, full), capture_block_offset(c));
    const int taken = ecm_take_frames(call.ecm_block, reader);
    if (reader.bad_frames > 0) std::printf("%d frame(s) good, %d bad ... ", taken, reader.bad_frames);
    const int end = modem_wait_reply(m, 3, "RIE", carrier_end_ticks);
    if (end != reply_custom) std::printf("Time out ERROR %d\n", end);
}

// The page's data into its raw page file: MH and MR framed as a page
// captured without error correction is (the connect line before, DLE ETX
// after), so that those raw page files read the same way whatever the call;
// T.6 after the marker that tells its coding.
bool write_raw_data(const std::vector<std::uint8_t>& data, const std::string& name, bool t6) {
    static constexpr char connect_line[] = "\r\nCONNECT\r\n";
    static constexpr std::uint8_t data_end[] = {dle, etx};
    OutputFile out;
    std::string error;
    if (!out.open(name, error)) {
        std::printf("\aCan not create %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    if (t6) {
        const std::string_view marker = raw_page_marker(coding_t6);
        std::fwrite(marker.data(), 1, marker.size(), out.file());
    } else {
        std::fwrite(connect_line, 1, sizeof connect_line - 1, out.file());
    }
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), out.file());
    if (!t6) std::fwrite(data_end, 1, sizeof data_end, out.file());
    if (!out.commit(error)) {
        std::printf("\aCan not write %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool send_answer(ReceiveCall& call, std::uint8_t fcf, const char* name) {
    HdlcFrame f = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf)});
    if (hdlc_send_frame(call.link, f, true, mcf_send_ticks)) return true;
    std::printf("Send %s error\n", name);
    return false;
}

bool send_ppr(ReceiveCall& call, const EcmFrameMap& missing) {
    HdlcFrame f = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_ppr)});
    for (std::uint8_t o : missing) f.octets[f.length++] = o;
    if (hdlc_send_frame(call.link, f, true, mcf_send_ticks)) return true;
    std::printf("Send PPR error\n");
    return false;
}

// The next post-block command (PPS, CTC, EOR, DCN ...) into frame_rx,
// tried again until block_command_ticks have passed.
bool receive_command(ReceiveCall& call) {
    const std::uint64_t give_up = clock_now() + block_command_ticks;
    while (!serial_call_over(call.modem.port)) {
        if (hdlc_receive_frame(call.link, call.frame_rx, ppm_receive_ticks)) return true;
        if (clock_now() >= give_up) break;
        delay_10ms(call.modem, 4);
    }
    std::printf("PPM receive error. Abort.\n");
    return false;
}

// The page ends (its last block whole, or given up by EOR): its data into
// the raw page file, then the answer. A page that is not stored is not
// confirmed.
PostMessage end_ecm_page(ReceiveCall& call, ReceiveRun& run, const std::vector<std::uint8_t>& page,
                         const std::string& name, std::uint8_t ppm, std::uint8_t answer) {
    if (!write_raw_data(page, name, call.t6)) {
        call.unwritten_page = run.page_no;
        std::printf("Page %d not confirmed. Hang up.\n", run.page_no);
        return PostMessage::hang_up;
    }
    ++call.ecm_pages;
    delay_10ms(call.modem, frame_gap_10ms);
    send_answer(call, answer, answer == fcf_mcf ? "MCF" : "ERR");
    std::printf("OK\n");
    call.eom_seen = after_page(ppm) == PostMessage::renegotiate;
    return after_page(ppm);
}

}  // namespace

PostMessage receive_ecm_page(ReceiveCall& call, ReceiveRun& run, ReceiveBlocks& blocks,
                             std::vector<std::uint8_t*>& table, const std::string& name) {
    ModemSession& m = call.modem;
    std::vector<std::uint8_t> page;
    ecm_block_clear(call.ecm_block);
    int frames = -1;  // the block's frame count, from its first PPS
    int block_no = 0;
    int code = call.speed.data_code;
    std::printf("Page %d ... ", run.page_no);
    std::fflush(stdout);
    tell_page(call, run.page_no);
    while (true) {
        receive_block_data(call, blocks, table, code);
        if (serial_call_over(m.port)) return PostMessage::hang_up;
        code = call.speed.data_code;
        bool answered = false;
        while (!answered) {
            if (!receive_command(call)) return PostMessage::hang_up;
            const HdlcFrame& f = call.frame_rx;
            // FIF octet n is octets[2 + n]; the two check octets count in length.
            const auto fif = [&f](int n) { return 2 + n < f.length - 2 ? f.octets[2 + n] : std::uint8_t{0}; };
            switch (hdlc_frame_code(f) & code_without_x) {
            case fcf_pps& code_without_x: {
                const std::uint8_t ppm = fif(1);
                const bool block_before =
                    fif(2) == (call.ecm_pages & 0xFF) && block_no > 0 && fif(3) == ((block_no - 1) & 0xFF);
                const bool page_before = block_no == 0 && call.ecm_pages > 0 &&
                                         fif(2) == ((call.ecm_pages - 1) & 0xFF) && frames < 0 &&
                                         call.ecm_block.have == EcmFrameMap{};
                if (block_before || page_before) {
                    // The caller missed the MCF of the block before: confirm it again.
                    delay_10ms(m, frame_gap_10ms);
                    send_answer(call, fcf_mcf, "MCF");
                    answered = true;
                    break;
                }
                if (frames < 0) frames = fif(4) + 1;
                const EcmFrameMap missing = ecm_missing(call.ecm_block, frames);
                if (ecm_map_count(missing, frames) > 0) {
                    std::printf("PPR %d ... ", ecm_map_count(missing, frames));
                    delay_10ms(m, frame_gap_10ms);
                    send_ppr(call, missing);
                    answered = true;
                    break;
                }
                ecm_append_data(call.ecm_block, frames, page);
                ecm_block_clear(call.ecm_block);
                frames = -1;
                ++block_no;
                if (ppm != 0) return end_ecm_page(call, run, page, name, ppm, fcf_mcf);
                delay_10ms(m, frame_gap_10ms);
                send_answer(call, fcf_mcf, "MCF");
                answered = true;
                break;
            }
            case fcf_ctc& code_without_x: {
                // The block goes on at the speed in CTC's FIF, with long training.
                if (f.length >= 7) call.speed = dcs_settings(f).speed;
                std::printf("CTC ... ");
                delay_10ms(m, frame_gap_10ms);
                send_answer(call, fcf_ctr, "CTR");
                code = call.speed.train_code;
                answered = true;
                break;
            }
            case fcf_eor& code_without_x: {
                // The caller gives the block up: it is kept as it came.
                const std::uint8_t ppm = fif(1);
                if (frames > 0) ecm_append_data(call.ecm_block, frames, page);
                ecm_block_clear(call.ecm_block);
                frames = -1;
                ++block_no;
                std::printf("EOR, frames missing ... ");
                if (ppm != 0) return end_ecm_page(call, run, page, name, ppm, fcf_err);
                delay_10ms(m, frame_gap_10ms);
                send_answer(call, fcf_err, "ERR");
                answered = true;
                break;
            }
            case fcf_tsi& code_without_x: break;
            case fcf_dcs& code_without_x: {
                // The caller missed the CFR (or the FTT) and repeats its DCS:
                // it is answered again, and after a confirmed training the
                // block it was sending comes again. The frames kept stay.
                hdlc_copy_frame(call.frame_dcs_in, f);
                if (!hdlc_is_final(f)) break;
                // Each repeat counts as a failed training, so that a caller
                // that never takes the CFR does not keep the page open.
                std::printf("DCS received again\n");
                if (--call.failed_trainings_left <= 0) return PostMessage::hang_up;
                take_dcs(call, run);
                const Training t = receive_training(call, blocks, table);
                if (t == Training::no_connect) return PostMessage::hang_up;
                if (t == Training::passed) {
                    code = call.speed.data_code;
                    answered = true;
                }
                break;
            }
            case fcf_dcn_in& code_without_x:
                std::printf("DCN -> Remote FAX disconnected.\n");
                return PostMessage::hang_up;
            default: print_wrong_frame(f); break;
            }
        }
    }
}

}  // namespace kivo::class1_rx
