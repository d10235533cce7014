// Phase B of a Class 1 call: the modem's modulations, the prepared frames,
// the called station's DIS, CSI and NSF, the speed choice and fallback,
// TSI, DCS, the training check and its answer.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "modem/modem.h"
#include "modem/serial.h"
#include "modem/t30_bits.h"
#include "platform/clock.h"
#include "send/class1_steps.h"
#include "send/send_console.h"

namespace kivo {

namespace {

// T1: how long the caller listens for the called station's DIS (35 s).
constexpr std::uint64_t t1_ticks = ticks_in(std::chrono::seconds(35)).count();
// Frames of one sequence read on to its final frame: a far end that never
// sends one is not followed for ever.
constexpr int sequence_frames_max = 8;

using t30::extend_3;
using t30::scan_21;
using t30::scan_22;
using t30::scan_23;

constexpr std::uint8_t fif2_fine = fif_bits(2, {t30::fax_operation, t30::fine});
constexpr std::uint8_t fif2_standard = fif_bits(2, {t30::fax_operation});
// Replaced by the scan time of the first DIS.
constexpr std::uint8_t fif3_initial = fif_bits(3, {extend_3, scan_21, scan_22});
constexpr std::uint8_t fif3_base = fif_bits(3, {extend_3});  // 1728 pels, A4 (bits 17-20 clear)
// Bits 21-23 1,1,1: no minimum scan time.
constexpr std::uint8_t fif3_ecm = fif_bits(3, {extend_3, scan_21, scan_22, scan_23});

// Rows allowed by a DIS rate field (bits 11-14 of FIF octet 2, in place).
// A field names modulations, so its rows are those of exactly these: the
// V.17 field allows no V.33 row, which such a receiver does not train on.
struct RateRows {
    std::uint8_t field;
    std::uint16_t rows;
};
constexpr std::array<RateRows, 6> dis_rate_rows = {{
    {0x00, 0x0003},  // 0,0,0,0  V.27ter fall-back: 2400
    {0x08, 0x0007},  // 0,1,0,0  V.27ter: 4800, 2400
    {0x04, 0x0049},  // 1,0,0,0  V.29: 9600, 7200
    {0x0C, 0x004F},  // 1,1,0,0  V.27ter and V.29
    {0x2C, 0x6DFF},  // 1,1,0,1  V.27ter, V.29 and V.17 (rows 9 and 12 left out)
    {0x1C, 0x124F},  // 1,1,1,0  V.27ter, V.29 and V.33
}};

// The order in which a call tries the rows, best first: the V.17 rates
// (or, when the receiver offers V.33 instead, the V.33 ones), then V.29,
// then V.27ter. The rows a DIS and the modem allow pick their own path
// through it; the short-training rows are never tried.
constexpr std::array<int, 10> fallback_order = {13, 10, 7, 4, 12, 9, 6, 3, 2, 1};

// Minimum scan line time: DIS bits 21-23 (read b21,b22,b23 as a 3-bit
// number) to our time and the DCS bits (10h bit 21, 20h bit 22, 40h bit
// 23), for standard and for fine resolution (T.30 table 2, note on bit 49).
struct ScanTime {
    std::uint8_t standard_ms, standard_bits, fine_ms, fine_bits;
};
constexpr std::array<ScanTime, 8> scan_times = {{
    {20, 0x00, 20, 0x00},  // 000
    {40, 0x40, 40, 0x40},  // 001
    {10, 0x20, 10, 0x20},  // 010
    {10, 0x20, 5, 0x10},   // 011: 10 ms, halved at fine resolution
    {5, 0x10, 5, 0x10},    // 100
    {40, 0x40, 20, 0x00},  // 101: 40 ms, halved at fine resolution
    {20, 0x00, 10, 0x20},  // 110: 20 ms, halved at fine resolution
    {0, 0x70, 0, 0x70},    // 111
}};

}  // namespace

DisChoice read_dis(const HdlcFrame& dis, std::uint16_t modem_speed_mask, bool fine) {
    DisChoice d;
    const std::uint8_t field = fif_octet(dis, 2) & dcs_rate_field;
    const auto rate = std::find_if(dis_rate_rows.begin(), dis_rate_rows.end(),
                                   [field](const RateRows& r) { return r.field == field; });
    if (rate == dis_rate_rows.end()) return d;
    d.known_rate = true;
    d.dis_rows = rate->rows;
    d.allowed = static_cast<std::uint16_t>(modem_speed_mask & usable_speed_rows & rate->rows);
    const int bits = int{fif_has(dis, scan_21)} << 2 | int{fif_has(dis, scan_22)} << 1 | int{fif_has(dis, scan_23)};
    const ScanTime& t = scan_times[static_cast<std::size_t>(bits)];
    d.min_scan_ms = fine ? t.fine_ms : t.standard_ms;
    d.dcs_fif3 = static_cast<std::uint8_t>(fif3_base | (fine ? t.fine_bits : t.standard_bits));
    d.two_d = fif_has(dis, t30::two_d);
    // Octet 4 counts only when octet 3 says it follows.
    d.ecm = fif_has(dis, extend_3) && fif_has(dis, t30::ecm);
    d.small_frames = d.ecm && fif_has(dis, t30::small_frames);
    d.t6 = d.ecm && fif_has(dis, t30::t6);
    return d;
}

int next_speed_row(std::uint16_t allowed, int current, bool restart) {
    const auto* at = std::find(fallback_order.begin(), fallback_order.end(), current);
    // A restart, or a row outside the order, begins at the top.
    at = restart || at == fallback_order.end() ? fallback_order.begin() : at + 1;
    for (; at != fallback_order.end(); ++at)
        if ((allowed & (1u << *at)) != 0) return *at;
    return 0;
}

int tcf_bytes_for(int bit_rate) { return (bit_rate / 16) * 3; }

bool query_class1_speeds(Class1Call& c1) {
    return query_modem_speeds(c1.modem(), "AT+FTM=?\r", 600, c1.modem_speed_mask);
}

void build_frames(Class1Call& c1, const SendCall& call) {
    c1.frame_tsi = hdlc_id_frame(hdlc_control_more, fcf_octet(fcf_tsi), call.local_id);
    c1.fine = call.document.config.font_size == 24;
    c1.frame_dcs = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_dcs), 0x00,
                                    c1.fine ? fif2_fine : fif2_standard, fif3_initial, 0x00});
    c1.frame_mps = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_mps)});
    c1.frame_eop = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_eop)});
    c1.frame_dcn = hdlc_make_frame({hdlc_address, hdlc_control_final, fcf_octet(fcf_dcn)});
    c1.frame_csi.length = 0;
}

bool parse_dis(Class1Call& c1) {
    const DisChoice d = read_dis(c1.frame_dis, c1.modem_speed_mask, c1.fine);
    if (!d.known_rate) return false;
    c1.dis_speed_mask = d.dis_rows;
    c1.allowed_rows = d.allowed;
    c1.min_scan_ms = d.min_scan_ms;
    c1.dis_two_d = d.two_d;
    c1.dis_ecm = d.ecm;
    c1.dis_small_frames = d.small_frames;
    c1.dis_t6 = d.t6;
    c1.frame_dcs.octets[5] = d.dcs_fif3;
    // The budget stops at 0 rather than going below, so that a DIS after
    // the last one allowed can never be taken as a fresh one.
    if (c1.dis_budget <= 0) return false;
    --c1.dis_budget;
    return true;
}

int ctc_speed_row(std::uint16_t allowed, int current) {
    // The fallback order, skipping rows that are not slower (V.29 9600
    // follows V.17 7200 there).
    const int rate = speed_table[static_cast<std::size_t>(current)].bit_rate;
    for (int row = next_speed_row(allowed, current, false); row != 0; row = next_speed_row(allowed, row, false))
        if (speed_table[static_cast<std::size_t>(row)].bit_rate < rate) return row;
    return 0;
}

namespace {

// Fills DCS, the commands, call.wire and tcf_bytes for `row`.
void use_speed_row(Class1Call& c1, SendCall& call, int row) {
    c1.speed_index = row;
    const SpeedEntry& s = speed_table[static_cast<std::size_t>(row)];
    std::uint8_t& fif2 = c1.frame_dcs.octets[4];
    // The coding is chosen anew with every row, so that a fallback or a
    // new DIS always goes with what the current DIS offers.
    const bool two_d = c1.dis_two_d && !call.one_dimensional_only;
    fif2 = static_cast<std::uint8_t>((fif2 & ~t30::rate_field) | s.dcs_rate_bits);
    fif_set(c1.frame_dcs, t30::two_d, two_d);
    // Under error correction the receiver takes lines of any length.
    c1.ecm = c1.dis_ecm && !call.no_ecm;
    if (c1.ecm) c1.frame_dcs.octets[5] = fif3_ecm;
    c1.frame_dcs.octets[6] = 0;
    fif_set(c1.frame_dcs, t30::ecm, c1.ecm);
    fif_set(c1.frame_dcs, t30::small_frames, c1.ecm && c1.dis_small_frames);
    c1.train_command = "AT+FTM=" + std::to_string(s.train_code) + "\r";
    c1.data_command = "AT+FTM=" + std::to_string(s.data_code) + "\r";
    // T.6 goes only with error correction; then MR, else MH.
    const Coding coding = c1.ecm && c1.dis_t6 && !call.one_dimensional_only ? Coding::t6
                          : two_d                                           ? Coding::mr
                                                                            : Coding::mh;
    if (coding == Coding::t6) {
        fif_set(c1.frame_dcs, t30::two_d, false);
        fif_set(c1.frame_dcs, t30::t6, true);
    }
    call.wire = WireCoding{coding, coding == Coding::mr ? mr_k_factor(c1.fine) : 1,
                           c1.ecm ? 0 : min_line_bits_for(s.bit_rate, c1.min_scan_ms)};
    call.bit_rate = s.bit_rate;
    call.error_correction = c1.ecm;
    c1.tcf_bytes = tcf_bytes_for(s.bit_rate);
}

}  // namespace

bool choose_speed(Class1Call& c1, SendCall& call, bool restart) {
    const int row = next_speed_row(c1.allowed_rows, c1.speed_index, restart);
    if (row == 0) return false;
    use_speed_row(c1, call, row);
    return true;
}

bool choose_ctc_speed(Class1Call& c1, SendCall& call) {
    const int row = ctc_speed_row(c1.allowed_rows, c1.speed_index);
    if (row == 0) return false;
    use_speed_row(c1, call, row);
    return true;
}

namespace class1 {

Next identify(Class1Call& c1, SendCall& call) {
    ModemSession& m = c1.modem();
    // A frame lost or spoilt (its check wrong) is skipped: the called
    // station repeats its CSI and DIS until T1 runs out, and so the call
    // listens until then.
    const std::uint64_t give_up = clock_now() + t1_ticks;
    while (true) {
        delay_10ms(m, 2);
        if (!hdlc_receive_frame(c1.link, c1.frame_rx, 1350)) {
            if (c1.link.rx_bad_check) call.fax_heard = true;
            if (clock_now() >= give_up || serial_call_over(m.port)) {
                std::printf("Frame receive error. Abort.\n");
                return Next::hang_up;
            }
            std::printf("Frame receive error. Try again.\n");
            continue;
        }
        call.fax_heard = true;
        switch (hdlc_frame_code(c1.frame_rx)) {
        case fcf_dis: hdlc_copy_frame(c1.frame_dis, c1.frame_rx); break;
        case fcf_csi:
            hdlc_copy_frame(c1.frame_csi, c1.frame_rx);
            call.remote_id = hdlc_frame_identifier(c1.frame_csi);
            break;
        case fcf_nsf: hdlc_copy_frame(c1.frame_nsf, c1.frame_rx); break;
        default: break;
        }
        if (hdlc_is_final(c1.frame_rx)) break;
    }
    if (c1.frame_dis.length == 0) {
        std::printf("No DIS frame. disconnect\n");
        return Next::hang_up;
    }
    parse_dis(c1);
    std::printf("Linked to remote FAX %s\n", printable_remote_text(call.remote_id).c_str());
    std::fflush(stdout);
    call.stage = SendStage::no_page_confirmed;
    if (!choose_speed(c1, call, true)) return Next::orderly;
    c1.training_left = 2;
    return Next::negotiate;
}

namespace {

// The training check: tcf_bytes zero octets back to back, then DLE ETX,
// with the modem's flow control on. False when the modem held an octet
// past the hold limit.
bool send_training_check(const Class1Call& c1) {
    ModemSession& m = c1.modem();
    serial_flow_on(m.port);
    delay_10ms(m, 8);
    bool sent = true;
    for (int i = 0; i < c1.tcf_bytes && sent; ++i) sent = offer_within_hold_limit(m.port, 0x00);
    sent = sent && offer_within_hold_limit(m.port, dle) && offer_within_hold_limit(m.port, etx);
    serial_flow_off(m.port);
    return sent;
}

// TSI, DCS and the training check. False (after "Time out ERROR") when
// the modem did not run the check.
bool train(Class1Call& c1) {
    ModemSession& m = c1.modem();
    delay_10ms(m, 10);
    if (!hdlc_send_frame(c1.link, c1.frame_tsi, false, 600)) std::printf("Can not send TSI\n");
    delay_10ms(m, 8);
    if (!hdlc_send_frame(c1.link, c1.frame_dcs, true, 600)) std::printf("Can not send DCS\n");
    delay_10ms(m, 8);
    modem_send_command(m, c1.train_command.c_str());
    if (modem_wait_reply(m, 7, "CONNECT", 600) != reply_connect) {
        std::printf("Time out ERROR\n");
        return false;
    }
    const int rate = speed_table[static_cast<std::size_t>(c1.speed_index)].bit_rate;
    std::printf("CONNECT at %d bps\n", rate);
    std::printf("Modem training...");
    std::fflush(stdout);
    if (!send_training_check(c1) || modem_wait_reply(m, 2, "OK", 600) != reply_ok) {
        std::printf("Time out ERROR\n");
        return false;
    }
    return true;
}

// Acts on one answer to the training check (in frame_rx).
Next on_answer(Class1Call& c1, SendCall& call) {
    ModemSession& m = call.modem;
    while (true) {
        switch (hdlc_frame_code(c1.frame_rx)) {
        case fcf_cfr:
            std::printf("OK\nSet speed at %d bps\n", speed_table[static_cast<std::size_t>(c1.speed_index)].bit_rate);
            return Next::page_start;
        case fcf_ftt:
            std::printf("Failed. Need re-train\n");
            if (!choose_speed(c1, call, false)) {
                std::printf("Unable to train transmission. ");
                return Next::orderly;
            }
            delay_10ms(m, 120);
            return Next::negotiate;
        case fcf_dis:
            hdlc_copy_frame(c1.frame_dis, c1.frame_rx);
            std::printf("Re-send DCS\n");
            if (!parse_dis(c1)) {
                std::printf("DIS received 3 times. DCS not recognized.\n");
                return Next::orderly;
            }
            return choose_speed(c1, call, true) ? Next::negotiate : Next::orderly;
        case fcf_csi:
        case fcf_nsf:
            if (hdlc_is_final(c1.frame_rx) || !hdlc_receive_frame(c1.link, c1.frame_rx, 600)) return Next::orderly;
            continue;
        case fcf_crp: return Next::negotiate;
        case fcf_dcn_in: std::printf("Interrupted by remote FAX\n"); return Next::orderly;
        default: report_unknown_frame("Unknown response. ", "HDLC = ", c1.frame_rx); return Next::orderly;
        }
    }
}

}  // namespace

Next negotiate(Class1Call& c1, SendCall& call) {
    ModemSession& m = call.modem;
    while (true) {
        tell_phase(call, SendPhase::training);
        if (!train(c1)) return Next::orderly;
        delay_10ms(m, 2);
        if (hdlc_receive_frame(c1.link, c1.frame_rx, 725)) return on_answer(c1, call);
        // No answer to the check: try again at the same speed while the
        // call's allowance of unanswered checks lasts.
        cancel_and_settle(m);
        delay_10ms(m, 2);
        if (c1.training_left <= 0) {
            std::printf("Training sent 3 times. Remote fax not responding.\n");
            return Next::orderly;
        }
        --c1.training_left;
    }
}

bool receive_to_final_frame(Class1Call& c1, std::uint16_t ticks) {
    for (int k = 0; !hdlc_is_final(c1.frame_rx); ++k) {
        if (k == sequence_frames_max || !hdlc_receive_frame(c1.link, c1.frame_rx, ticks)) return false;
    }
    return true;
}

namespace {

// One listen for an answer: its first frame within `ticks`, the rest of its
// sequence each within T4.
bool listen_for_answer(Class1Call& c1, std::uint16_t ticks) {
    return hdlc_receive_frame(c1.link, c1.frame_rx, ticks) && receive_to_final_frame(c1, answer_t4_ticks);
}

}  // namespace

bool receive_answer(Class1Call& c1, const char* name, bool after_data) {
    ModemSession& m = c1.modem();
    const std::uint64_t sent_at = clock_now();
    if (listen_for_answer(c1, answer_t4_ticks)) return true;
    if (serial_call_over(m.port)) return false;
    if (!c1.link.rx_bad_check) {
        const std::uint64_t until = sent_at + collided_repeat_ticks;
        if (!after_data || clock_now() >= until) return false;
        std::printf("%s response not heard: listening on\n", name);
        cancel_and_settle(m);
        if (listen_for_answer(c1, static_cast<std::uint16_t>(until - std::min(until, clock_now())))) return true;
        if (!c1.link.rx_bad_check || serial_call_over(m.port)) return false;
    }
    std::printf("%s response garbled: listening again\n", name);
    return listen_for_answer(c1, far_repeat_ticks);
}

Next back_to_phase_b(Class1Call& c1, SendCall& call) {
    hdlc_copy_frame(c1.frame_dis, c1.frame_rx);
    std::printf("DIS received: negotiating again\n");
    if (!parse_dis(c1)) {
        std::printf("DIS received 3 times. DCS not recognized.\n");
        return Next::orderly;
    }
    c1.training_left = 2;
    // The row that trained last is kept while the new DIS allows it: on a
    // bad line the rows above it have already failed.
    if ((c1.allowed_rows & (1u << c1.speed_index)) != 0) {
        use_speed_row(c1, call, c1.speed_index);
        return Next::negotiate;
    }
    return choose_speed(c1, call, true) ? Next::negotiate : Next::orderly;
}

bool train_until_confirmed(Class1Call& c1, SendCall& call) {
    Next next = Next::negotiate;
    while (next == Next::negotiate && !serial_call_over(call.modem.port)) next = negotiate(c1, call);
    return next == Next::page_start;
}

}  // namespace class1

}  // namespace kivo
