// The answering side of a Class 1 fax call: the modem's receive speeds, the
// frames kivorec sends (CSI, DIS, CFR or FTT, MCF or RTN), and the call from
// the modem's "CONNECT" after "ATA" to the last page: identification and
// settings of the caller (TSI, DCS), the training check and its verdict,
// each page captured into a raw page file and judged, the post-message
// commands and their answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "modem/capture.h"
#include "modem/ecm.h"
#include "modem/hdlc.h"
#include "receive/caller_id.h"
#include "receive/receive_blocks.h"
#include "receive/receive_run.h"

namespace kivo {

// Modulation codes ("AT+FRM=") for the training check and for page data.
struct ReceiveSpeed {
    int train_code = 96;
    int data_code = 96;
};

// What kivorec takes from a DCS: the modulation and the resolution.
struct DcsSettings {
    ReceiveSpeed speed;
    int font_size = 16;  // 16 normal, 24 fine
    bool two_d = false;  // two-dimensional coding (MR)
    bool ecm = false;    // error correction
    bool t6 = false;     // T.6 coding (with error correction)
};

// How the call hands back to the flow.
enum class ReceiveEnd {
    orderly,  // "Proceed to hang up", then the hang-up
    hang_up,  // straight to the hang-up
};

// The state of one answering call, passed between its steps.
struct ReceiveCall {
    explicit ReceiveCall(ModemSession& m) : modem(m), link(m, receive_hdlc_policy) {}

    ModemSession& modem;
    HdlcLink link;
    std::uint16_t modem_speed_mask = 0;  // bit r: speed_table row r offered by the modem
    HdlcFrame frame_csi_out, frame_dis_out, frame_cfr_out, frame_mcf_out, frame_ftt_out, frame_rtn_out;
    HdlcFrame frame_rx, frame_dcs_in, frame_tsi_in, frame_nss_in;
    std::string remote_id;  // from the TSI, raw: print through printable_remote_text
    std::string not_ready;  // why the modem could not be set up to answer (printable), when it could not
    CallerId caller_id;     // from the lines between the rings, where the modem gave them
    ReceiveSpeed speed;
    int frame_retries = 4;  // further negotiations after a failed frame reception
    // Training checks still answered with FTT or missed, and DCS frames
    // repeated within an error-corrected page: bounds a caller that never
    // steps down or never takes the CFR (one that does runs out of rates
    // well before).
    int failed_trainings_left = 12;
    int refused_pages = 0;  // pages answered with RTN
    // The page last received was refused and not yet sent again: when the
    // call ends so, the decoding stops before it.
    bool page_refused = false;
    bool eom_seen = false;
    bool two_d = false;  // the last DCS chose two-dimensional coding
    bool ecm = false;    // the last DCS chose error correction
    bool t6 = false;     // ... and T.6 coding
    int ecm_pages = 0;   // pages received whole with error correction (the PPS page counter)
    EcmBlock ecm_block;  // the block being received
    // The first page whose raw page file could not be written (0: none);
    // decoding stops there and the run does not end as a success.
    int unwritten_page = 0;
    Capture capture;
    // Told as each page's reception begins (its number, then the caller's
    // identifier as received, raw), for a program that follows the call.
    std::function<void(int page_no, const std::string& remote_id)> on_page;
};

inline void tell_page(const ReceiveCall& call, int page_no) {
    if (call.on_page) call.on_page(page_no, call.remote_id);
}

// The DIS rate bits (T.30 bits 11-14 as they sit in FIF octet 2) for the
// modulations the modem receives: 2Ch, 0Ch, 04h, 08h or 00h.
std::uint8_t dis_speed_bits(std::uint16_t modem_speed_mask);
// The settings a DCS selects (its FIF octet 2 only).
DcsSettings dcs_settings(const HdlcFrame& dcs);

// "AT+FRM=?": fills modem_speed_mask. False (after printing "error") when
// the modem did not answer "OK".
bool query_receive_speeds(ReceiveCall& call);
// The frames kivorec sends; `local_id` is the 20-character padded station
// identifier.
void build_receive_frames(ReceiveCall& call, const std::string& local_id);

// The call, from right after "Modem connected" to the end of the last page;
// run.page_no starts at 1. Leaves run.last_page at the last page whose
// reception began and run.font_size at the last DCS's resolution.
ReceiveEnd receive_fax(ReceiveCall& call, ReceiveRun& run, ReceiveBlocks& blocks);

}  // namespace kivo
