#include "receive/class1_receive.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/t30_bits.h"
#include "platform/clock.h"
#include "platform/output_file.h"
#include "receive/page_decode.h"
#include "receive/page_names.h"
#include "receive/class1_receive_steps.h"
#include "receive/page_quality.h"

namespace kivo {

namespace class1_rx {

// "HDLC = " and every stored octet, for a frame that was not expected.
void print_wrong_frame(const HdlcFrame& frame) {
    std::printf("Wrong Frame received\nHDLC = %s\r\n", hdlc_octets_text(frame).c_str());
}

namespace {

std::string receive_command(int code) { return "AT+FRM=" + std::to_string(code) + "\r"; }

}  // namespace

// Sends a data receive command. What still waits in the ring is the end of
// the modem's last reply line: it is dropped, so that a capture begins with
// the modem's answer to this command.
int send_receive_command(ModemSession& m, int code) {
    serial_poll(m.port);
    serial_discard_input(m.port);
    return modem_send_command(m, receive_command(code).c_str());
}

// Waits for the capture to end with DLE ETX, at most `limit` ticks. A
// capture that does not end in time is stopped, so that the modem's next
// replies reach the modem layer again.
bool wait_capture(SerialPort& port, Capture& c, std::uint16_t limit) {
    const std::uint64_t deadline = clock_now() + limit;
    serial_poll(port);
    while (capture_done(c) == 0 && clock_now() < deadline && !serial_call_over(port)) serial_idle_until(port, deadline);
    if (capture_done(c) != 0) return true;
    capture_stop(c);
    return false;
}

// Ends a data receive the modem is still in.
void cancel_receive(ModemSession& m) {
    hdlc_send_can(m.port);
    modem_wait_reply(m, 2, "OK", 30);
}

void start_capture(ReceiveCall& call, ReceiveBlocks& blocks, std::vector<std::uint8_t*>& table) {
    table.clear();
    for (auto& b : blocks.table) table.push_back(b.get());
    // The last block obtained is kept out of the chain, as it always was.
    const std::size_t count = table.empty() ? 0 : table.size() - 1;
    capture_start(call.capture, call.modem.port, table.data(), receive_block_bytes, count);
}

}  // namespace class1_rx

using namespace class1_rx;

namespace {

// Waits in ticks.
constexpr std::uint16_t speed_query_ticks = 600;
constexpr std::uint16_t negotiation_send_ticks = 800;
constexpr std::uint16_t negotiation_receive_ticks = 550;
// The training check starts 75 ms after the DCS, and the modem connects
// once its training is over (at most 1.4 s, V.17's long one). A modem not
// connected well after that missed it, and the FTT that says so must reach
// the caller within its T4 after the check (3 s): at 14400 the check ends
// about 3 s after the DCS.
constexpr std::uint16_t training_connect_ticks = 350;
constexpr std::uint16_t training_capture_ticks = 500;
constexpr std::uint16_t cfr_send_ticks = 700;
// A page's carrier starts within a few seconds of the CFR or MCF before it.
// A modem that has not connected to it by then (it missed the training, or
// heard the caller's next frame instead and said +FCERROR) is taken off the
// page, and the caller's next command is listened for.
constexpr std::uint16_t page_connect_ticks = 1500;
constexpr std::uint16_t ppm_retry_ticks = 1500;
constexpr std::uint16_t closing_receive_ticks = 800;
// T1: how long a negotiation goes on at most (35 s).
constexpr std::uint64_t t1_ticks = ticks_in(std::chrono::seconds(35)).count();
// Pauses in units of 10 ms.
// Before CFR, FTT, MCF and RTN: T.30 has a response begin 75 ms (+-20)
// after the signal it answers, as the answers within a page under error
// correction do. A longer pause only adds to every page's time.
constexpr std::int16_t before_response_10ms = frame_gap_10ms;
constexpr std::int16_t after_eom_10ms = 200;

// Fax pages received, fine resolution offered.
constexpr std::uint8_t dis_fixed_octet2 = fif_bits(2, {t30::fax_operation, t30::fine});
// FIF octet 4 follows; bits 21-23 1,1,1: no minimum scan time.
constexpr std::uint8_t dis_octet3 = fif_bits(3, {t30::extend_3, t30::scan_21, t30::scan_22, t30::scan_23});

// The modem's first reply line in the capture ("CONNECT", "+FCERROR" ...),
// past the echo of the command should the modem echo; empty while it is
// not whole.
std::string capture_reply_line(const Capture& c) {
    const std::size_t size = capture_block_index(c) > 0 ? c.block_size : capture_block_offset(c);
    const std::uint8_t* bytes = capture_block(c, 0);
    std::size_t i = 0;
    while (true) {
        while (i < size && (bytes[i] == '\r' || bytes[i] == '\n')) ++i;
        const std::size_t start = i;
        while (i < size && bytes[i] != '\r' && bytes[i] != '\n') ++i;
        if (i == size) return {};
        std::string line(bytes + start, bytes + i);
        if (line.rfind("AT", 0) != 0) return line;
    }
}

// Waits, at most `limit` ticks, until the capture holds the modem's first
// reply line, and returns it (empty when none came).
std::string wait_reply_line(SerialPort& port, const Capture& c, std::uint16_t limit) {
    const std::uint64_t deadline = clock_now() + limit;
    serial_poll(port);
    std::string line = capture_reply_line(c);
    while (line.empty() && clock_now() < deadline && !serial_call_over(port)) {
        serial_idle_until(port, deadline);
        line = capture_reply_line(c);
    }
    return line;
}

// The captured bytes, blocks joined.
std::vector<std::uint8_t> captured_bytes(const Capture& c) {
    std::vector<std::uint8_t> data;
    data.reserve(capture_size(c));
    const std::size_t full = capture_block_index(c);
    for (std::size_t i = 0; i < full; ++i)
        data.insert(data.end(), capture_block(c, i), capture_block(c, i) + c.block_size);
    data.insert(data.end(), capture_block(c, full), capture_block(c, full) + capture_block_offset(c));
    return data;
}

// The bit rate of a training code ("AT+FRM="), 0 when unknown.
int training_bit_rate(int train_code) {
    for (const SpeedEntry& s : speed_table)
        if (s.train_code == train_code) return s.bit_rate;
    return 0;
}

// The captured bytes of a page, as they are, into its raw page file.
bool write_raw_page(const Capture& c, const std::string& name) {
    OutputFile out;
    std::string error;
    if (!out.open(name, error)) {
        std::printf("\aCan not create %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    const std::size_t full = capture_block_index(c);
    for (std::size_t i = 0; i < full; ++i) std::fwrite(capture_block(c, i), 1, c.block_size, out.file());
    if (capture_block_offset(c) != 0) std::fwrite(capture_block(c, full), 1, capture_block_offset(c), out.file());
    if (!out.commit(error)) {
        std::printf("\aCan not write %s: %s\n", name.c_str(), error.c_str());
        return false;
    }
    return true;
}

// A page whose reception began but was not stored (the line, the device
// or a stop request ended the call before its post-page command): said
// with the pages received whole, and marked so that the decoding stops
// before it, never taking an older raw page file of that name for it.
void report_lost_page(ReceiveCall& call, int page) {
    call.unwritten_page = page;
    if (page > 1)
        std::printf("Pages 1 to %d received whole; page %d lost\n", page - 1, page);
    else
        std::printf("Page 1 lost\n");
}

enum class Negotiation { linked, hang_up, disconnected };

// Bit 16 of the DIS: two-dimensional coding is taken unless -m was given;
// bit 27: error correction unless -E was given, and with it bit 31, T.6
// coding, unless -m was given.
void offer_coding(ReceiveCall& call, const ReceiveRun& run) {
    HdlcFrame& dis = call.frame_dis_out;
    fif_set(dis, t30::two_d, run.coding != coding_mh);
    fif_set(dis, t30::ecm, !run.no_ecm);
    fif_set(dis, t30::t6, !run.no_ecm && run.coding != coding_mh);
}

// Notes the coding the DCS chose for the pages that follow it.
void note_coding(ReceiveRun& run, int coding) {
    constexpr int pages_noted = 10000;  // more than any page file name can number
    if (run.page_no < 0 || run.page_no >= pages_noted) return;
    const auto at = static_cast<std::size_t>(run.page_no);
    if (run.page_coding.size() <= at) run.page_coding.resize(at + 1, coding_detect);
    run.page_coding[at] = coding;
}

// The caller's identification and settings. `announce`: CSI and DIS go
// first; not after FTT or RTN, where the caller speaks first with a new
// DCS. A failed reception always sends them again.
Negotiation negotiate(ReceiveCall& call, ReceiveRun& run, bool announce) {
    ModemSession& m = call.modem;
    offer_coding(call, run);
    const std::uint64_t give_up = clock_now() + t1_ticks;
    while (true) {
        if (announce) {
            delay_10ms(m, frame_gap_10ms);
            if (!hdlc_send_frame(call.link, call.frame_csi_out, false, negotiation_send_ticks))
                std::printf("Can not send CSI\n");
            delay_10ms(m, frame_gap_10ms);
            if (!hdlc_send_frame(call.link, call.frame_dis_out, true, negotiation_send_ticks))
                std::printf("Can not send DIS\n");
            delay_10ms(m, frame_gap_10ms);
        }
        announce = true;
        call.frame_dcs_in.length = 0;

        bool again = false;
        while (!again) {
            if (!hdlc_receive_frame(call.link, call.frame_rx, negotiation_receive_ticks)) {
                // A frame the line spoilt is passed over without a new DIS:
                // the caller's next frame (its DCS after the TSI) may be
                // coming already, and a DIS would run into it.
                if (call.link.rx_bad_check && clock_now() < give_up) {
                    std::printf("Frame check error. Listening on.\n");
                    continue;
                }
                if (call.frame_retries <= 0) {
                    std::printf("Frame receive error. Abort.\n");
                    return Negotiation::hang_up;
                }
                --call.frame_retries;
                std::printf("Frame receive error. Try again.\n");
                modem_wait_reply(m, 2, "QQ", 10);
                again = true;
                continue;
            }
            switch (hdlc_frame_code(call.frame_rx) & code_without_x) {
            case fcf_dcs& code_without_x: hdlc_copy_frame(call.frame_dcs_in, call.frame_rx); break;
            case fcf_tsi& code_without_x:
                hdlc_copy_frame(call.frame_tsi_in, call.frame_rx);
                call.remote_id = hdlc_frame_identifier(call.frame_tsi_in);
                break;
            case fcf_nss& code_without_x: hdlc_copy_frame(call.frame_nss_in, call.frame_rx); break;
            case fcf_dcn_in& code_without_x:
                std::printf("Disconnected by remote FAX\n");
                return Negotiation::disconnected;
            default: print_wrong_frame(call.frame_rx); break;
            }
            if (!hdlc_is_final(call.frame_rx)) {
                delay_10ms(m, frame_gap_10ms);
                continue;
            }
            if (call.frame_dcs_in.length == 0) {
                std::printf("No DCS frame. disconnect\n");
                return Negotiation::hang_up;
            }
            take_dcs(call, run);
            std::printf("Linked to remote FAX %s\n", printable_remote_text(call.remote_id).c_str());
            return Negotiation::linked;
        }
    }
}

}  // namespace

namespace class1_rx {

void take_dcs(ReceiveCall& call, ReceiveRun& run) {
    const DcsSettings settings = dcs_settings(call.frame_dcs_in);
    call.speed = settings.speed;
    run.font_size = settings.font_size;
    call.two_d = settings.two_d;
    call.ecm = settings.ecm;
    call.t6 = settings.ecm && settings.t6;
}

Training receive_training(ReceiveCall& call, ReceiveBlocks& blocks, std::vector<std::uint8_t*>& table) {
    ModemSession& m = call.modem;
    // The caller starts the training check 75 ms after its DCS: the modem
    // must be listening by then, or it misses the start of the training
    // and never connects. So the command follows the DCS without a pause.
    std::printf("Training...");
    std::fflush(stdout);
    send_receive_command(m, call.speed.train_code);
    const int reply = modem_wait_reply(m, 7, "CONNECT", training_connect_ticks);
    if (reply != reply_connect) {
        // Without a reply the modem still listens for the check.
        if (reply == reply_timeout) cancel_receive(m);
        std::printf("Time out ERROR %d\n", reply);
        if (serial_call_over(m.port)) return Training::no_connect;
        // No check heard at all: answered with FTT, as a check the line
        // broke is, so that the caller trains again at once (a lower rate
        // if it steps down) instead of waiting out its T4 and counting a
        // try without an answer. A modem that heard V.21 instead
        // (+FCERROR) heard the caller's next DCS: the caller is speaking.
        if (reply == reply_timeout) {
            delay_10ms(m, before_response_10ms);
            std::printf("No training check heard. FTT\n");
            if (!hdlc_send_frame(call.link, call.frame_ftt_out, true, cfr_send_ticks)) std::printf("Send FTT Error\n");
        }
        return Training::missed;
    }
    serial_flow_on(m.port);
    start_capture(call, blocks, table);
    wait_capture(m.port, call.capture, training_capture_ticks);
    serial_flow_off(m.port);
    const std::vector<std::uint8_t> check = captured_bytes(call.capture);
    ZeroRun zeros;
    zeros.add(check.data(), check.size());
    const int rate = training_bit_rate(call.speed.train_code);
    const bool passed = training_check_passes(zeros, rate);
    const int end = modem_wait_reply(m, 10, "NO CARRIER", carrier_end_ticks);
    if (end != reply_no_carrier) std::printf("1.Time out ERROR %d\n", end);
    delay_10ms(m, before_response_10ms);
    if (!passed) {
        std::printf("Failed at %d bps (%ld ms of zeros in a row). FTT\n", rate, zeros.longest * 1000 / rate);
        if (!hdlc_send_frame(call.link, call.frame_ftt_out, true, cfr_send_ticks)) std::printf("Send FTT Error\n");
        return Training::failed;
    }
    if (hdlc_send_frame(call.link, call.frame_cfr_out, true, cfr_send_ticks))
        std::printf("OK\n");
    else
        std::printf("Send CFR Error\n");
    return Training::passed;
}

}  // namespace class1_rx

namespace {

// Judges the page just captured before it is answered: false (after saying
// why) when it arrived too damaged to confirm.
bool page_good(const ReceiveCall& call, const ReceiveRun& run) {
    const int coding = call.two_d ? coding_mr : coding_mh;
    const T4PageStats s = count_page_lines(captured_bytes(call.capture), coding, run.reverse_bits != 0);
    if (page_acceptable(s, run.page_limits)) return true;
    std::printf("Page %d refused: %d of %d lines damaged, %d in a row. RTN\n", run.page_no, s.damaged_lines(),
                s.clean_lines() + s.damaged_lines(), s.longest_bad_run);
    return false;
}

// The call ends: a page refused and not sent again is not counted as
// received, and the decoding stops before it.
ReceiveEnd end_call(ReceiveCall& call, const ReceiveRun& run, ReceiveEnd end) {
    if (call.page_refused) {
        call.unwritten_page = run.page_no;
        std::printf("Page %d refused and not sent again\n", run.page_no);
    }
    return end;
}

// One page's data into the capture. False (after saying so) when the
// modem did not connect to the page's carrier: the capture holds no page.
bool receive_page_data(ReceiveCall& call, ReceiveRun& run, ReceiveBlocks& blocks, std::vector<std::uint8_t*>& table) {
    ModemSession& m = call.modem;
    std::printf("Page %d ... ", run.page_no);
    std::fflush(stdout);
    tell_page(call, run.page_no);
    // The connect line is captured ahead of the data: the raw page file
    // begins with it.
    if (!send_receive_command(m, call.speed.data_code)) std::printf("AT+FTM Failed\n");
    start_capture(call, blocks, table);
    serial_flow_off(m.port);
    const std::string reply = wait_reply_line(m.port, call.capture, page_connect_ticks);
    if (serial_call_over(m.port)) return true;  // the page is reported lost
    if (reply != "CONNECT") {
        capture_stop(call.capture);
        // Without a reply the modem still listens for the carrier.
        if (reply.empty()) cancel_receive(m);
        std::printf("No carrier (%s)\n", reply.empty() ? "no reply" : printable_remote_text(reply).c_str());
        return false;
    }
    wait_capture(m.port, call.capture, page_capture_ticks);
    serial_flow_off(m.port);
    if (serial_call_over(m.port)) return true;  // the page is reported lost
    const int end = modem_wait_reply(m, 3, "RIE", carrier_end_ticks);
    if (end != reply_custom) std::printf("Time out ERROR %d\n", end);
    std::printf("OK\n");
    return true;
}

enum class MissedPage { send_again, train_again, hang_up };

// The modem never connected to the page: the caller is heard out instead,
// until `give_up`. Its post-page command gets RTN, so that it trains again
// and sends the page again; a DCS (it never had the CFR) is taken, and its
// training follows at once; DCN ends the call.
MissedPage hear_out_missed_page(ReceiveCall& call, ReceiveRun& run, std::uint64_t give_up) {
    ModemSession& m = call.modem;
    while (!serial_call_over(m.port)) {
        if (!hdlc_receive_frame(call.link, call.frame_rx, ppm_receive_ticks)) {
            if (clock_now() >= give_up) break;
            delay_10ms(m, 4);
            continue;
        }
        const bool final_frame = hdlc_is_final(call.frame_rx);
        switch (hdlc_frame_code(call.frame_rx)) {
        case fcf_mps:
        case fcf_eop:
        case fcf_eom:
            if (!final_frame) break;
            std::printf("Page %d not received. RTN\n", run.page_no);
            ++call.refused_pages;
            call.page_refused = true;
            delay_10ms(m, before_response_10ms);
            if (!hdlc_send_frame(call.link, call.frame_rtn_out, true, mcf_send_ticks)) std::printf("Send RTN error\n");
            return MissedPage::send_again;
        default:
            switch (hdlc_frame_code(call.frame_rx) & code_without_x) {
            case fcf_dcs& code_without_x:
                hdlc_copy_frame(call.frame_dcs_in, call.frame_rx);
                if (!final_frame) break;
                take_dcs(call, run);
                std::printf("DCS received again\n");
                return MissedPage::train_again;
            case fcf_tsi& code_without_x:
                hdlc_copy_frame(call.frame_tsi_in, call.frame_rx);
                call.remote_id = hdlc_frame_identifier(call.frame_tsi_in);
                break;
            case fcf_nss& code_without_x: break;
            case fcf_dcn_in& code_without_x:
                std::printf("DCN -> Remote FAX disconnected.\n");
                return MissedPage::hang_up;
            default: print_wrong_frame(call.frame_rx); break;
            }
            break;
        }
        delay_10ms(m, frame_gap_10ms);
    }
    std::printf("PPM receive error. Abort.\n");
    return MissedPage::hang_up;
}

// The post-message command after a page: what comes next is decided by the
// final frame, whatever non-final frames came before it.
PostMessage receive_post_message(ReceiveCall& call) {
    ModemSession& m = call.modem;
    while (true) {
        if (!hdlc_receive_frame(call.link, call.frame_rx, ppm_receive_ticks)) {
            std::printf("PPM receive error. Try again.\n");
            delay_10ms(m, 4);
            if (!hdlc_receive_frame(call.link, call.frame_rx, ppm_retry_ticks)) {
                std::printf("PPM receive error. Abort.\n");
                return PostMessage::hang_up;
            }
        }
        PostMessage next = PostMessage::last_page;
        call.eom_seen = false;
        switch (hdlc_frame_code(call.frame_rx)) {
        case fcf_eom:
            call.eom_seen = true;
            next = PostMessage::renegotiate;
            break;
        case fcf_mps: next = PostMessage::next_page; break;
        case fcf_eop: break;
        default: print_wrong_frame(call.frame_rx); break;
        }
        if (hdlc_is_final(call.frame_rx)) return next;
    }
}

}  // namespace

std::uint8_t dis_speed_bits(std::uint16_t mask) {
    // The modem's rows are compared as one number against thresholds, first
    // match wins, so a modem must list the low rows to be offered the high
    // ones. One threshold is changed: its code 1,1,1,0 (V.27 ter, V.29 and
    // V.33) is no longer used by today's callers, who find no common
    // modulation in it and drop the call. A modem that reaches it is offered
    // V.17 as well when it receives every V.17 training code (73, 97, 121,
    // 145), else V.27 ter and V.29. A modem that lists every code but 3
    // (7FFEh, the usual answer) therefore gets V.27 ter, V.29 and V.17.
    constexpr std::uint16_t v17_rows = 0x2490;  // rows 4, 7, 10 and 13
    if (mask >= 0x7FFF) return 0x2C;            // V.27 ter, V.29 and V.17
    if (mask >= 0x124F) return (mask & v17_rows) == v17_rows ? 0x2C : 0x0C;
    if (mask >= 0x004F) return 0x0C;  // V.27 ter and V.29
    if (mask >= 0x0049) return 0x04;  // V.29
    if (mask >= 0x0007) return 0x08;  // V.27 ter
    return 0x00;                      // V.27 ter fall-back, 2400 bit/s
}

DcsSettings dcs_settings(const HdlcFrame& dcs) {
    // FIF octet 2 (T.30 bits 9-16); a DCS too short to hold it reads as 0.
    const std::uint8_t octet = fif_octet(dcs, 2);
    struct Row {
        std::uint8_t rate_bits;
        ReceiveSpeed speed;
    };
    static constexpr Row rows[] = {
        {0x00, {24, 24}},    // V.27 ter 2400
        {0x08, {48, 48}},    // V.27 ter 4800
        {0x04, {96, 96}},    // V.29 9600
        {0x0C, {72, 72}},    // V.29 7200
        {0x10, {145, 145}},  // V.33 14400
        {0x18, {121, 121}},  // V.33 12000
        {0x20, {145, 146}},  // V.17 14400: page data with short training
        {0x28, {121, 122}},  // V.17 12000
        {0x24, {97, 98}},    // V.17 9600
        {0x2C, {73, 74}},    // V.17 7200
    };
    DcsSettings s;
    s.font_size = fif_has(dcs, t30::fine) ? 24 : 16;
    s.two_d = fif_has(dcs, t30::two_d);
    s.ecm = fif_has(dcs, t30::extend_3) && fif_has(dcs, t30::ecm);
    s.t6 = s.ecm && fif_has(dcs, t30::t6);
    for (const Row& r : rows)
        if ((octet & t30::rate_field) == r.rate_bits) s.speed = r.speed;
    return s;
}

bool query_receive_speeds(ReceiveCall& call) {
    return query_modem_speeds(call.modem, "AT+FRM=?\r", speed_query_ticks, call.modem_speed_mask);
}

void build_receive_frames(ReceiveCall& call, const std::string& local_id) {
    call.frame_csi_out = hdlc_id_frame(hdlc_control_more, fcf_octet(fcf_csi), local_id);
    const auto speeds = static_cast<std::uint8_t>(dis_fixed_octet2 | dis_speed_bits(call.modem_speed_mask));
    call.frame_dis_out =
        hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_dis), 0x00, speeds, dis_octet3, 0x00});
    call.frame_cfr_out = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_cfr)});
    call.frame_mcf_out = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_mcf)});
    call.frame_ftt_out = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_ftt)});
    call.frame_rtn_out = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_rtn)});
}

ReceiveEnd receive_fax(ReceiveCall& call, ReceiveRun& run, ReceiveBlocks& blocks) {
    ModemSession& m = call.modem;
    std::vector<std::uint8_t*> table;
    bool announce = true;
    bool dcs_taken = false;  // a DCS came in place of a page: its training follows at once
    // One negotiation: after answering, after each EOM, and after each FTT
    // or RTN (where the caller sends a new DCS unasked).
    while (true) {
        if (!dcs_taken && negotiate(call, run, announce) != Negotiation::linked)
            return end_call(call, run, ReceiveEnd::hang_up);
        dcs_taken = false;
        const Training training = receive_training(call, blocks, table);
        if (training == Training::no_connect) return end_call(call, run, ReceiveEnd::orderly);
        // After FTT, or a check the modem never connected to, the caller
        // speaks first with its next DCS.
        announce = training == Training::passed;
        if (!announce) {
            if (--call.failed_trainings_left <= 0) return end_call(call, run, ReceiveEnd::orderly);
            continue;
        }
        PostMessage next = PostMessage::next_page;
        bool refused = false;
        while (next == PostMessage::next_page) {
            run.last_page = run.page_no;
            const std::string name = raw_page_name(run, run.page_no);
            note_coding(run, call.t6 ? coding_t6 : call.two_d ? coding_mr : coding_mh);
            if (call.ecm) {
                next = receive_ecm_page(call, run, blocks, table, name);
                call.frame_retries = 3;
                if (next == PostMessage::hang_up) {
                    if (call.unwritten_page == 0) report_lost_page(call, run.page_no);
                    return ReceiveEnd::hang_up;
                }
                if (next != PostMessage::last_page) ++run.page_no;
                continue;
            }
            const std::uint64_t page_start = clock_now();
            const bool arrived = receive_page_data(call, run, blocks, table);
            call.frame_retries = 3;
            if (!arrived) {
                const MissedPage missed = hear_out_missed_page(call, run, page_start + page_capture_ticks);
                if (missed == MissedPage::hang_up) {
                    report_lost_page(call, run.page_no);
                    return ReceiveEnd::hang_up;
                }
                dcs_taken = missed == MissedPage::train_again;
                refused = true;
                break;
            }
            next = serial_call_over(m.port) ? PostMessage::hang_up : receive_post_message(call);
            if (next == PostMessage::hang_up) {
                report_lost_page(call, run.page_no);
                return ReceiveEnd::hang_up;
            }
            if (call.capture.overflowed)
                std::printf("\aPage %d is longer than %zu bytes: its end is lost\n", run.page_no,
                            call.capture.max_bytes);
            if (!write_raw_page(call.capture, name)) {
                // A page that is not stored is not confirmed: with an MCF the
                // caller would count it as delivered and drop it. Without
                // one it reports the page as not sent.
                call.unwritten_page = run.page_no;
                std::printf("Page %d not confirmed. Hang up.\n", run.page_no);
                return ReceiveEnd::hang_up;
            }
            // A damaged page is answered with RTN: the caller trains again
            // and sends it again (its raw page file is then replaced).
            refused = !page_good(call, run);
            call.page_refused = refused;
            if (refused) {
                ++call.refused_pages;
                delay_10ms(m, before_response_10ms);
                if (!hdlc_send_frame(call.link, call.frame_rtn_out, true, mcf_send_ticks))
                    std::printf("Send RTN error");
                break;
            }
            if (next != PostMessage::last_page) ++run.page_no;
            delay_10ms(m, before_response_10ms);
            if (!hdlc_send_frame(call.link, call.frame_mcf_out, true, mcf_send_ticks)) std::printf("Send MCF error");
        }
        if (refused) {
            announce = false;
            continue;
        }
        if (next == PostMessage::last_page) {
            delay_10ms(m, 2);
            hdlc_receive_frame(call.link, call.frame_rx, closing_receive_ticks);
            std::printf("Last Page Received\n");
            return ReceiveEnd::orderly;
        }
        delay_10ms(m, after_eom_10ms);  // EOM: a new negotiation and training follow
    }
}

}  // namespace kivo
