// A fax call through a Class 1 modem, from the connection to the last
// post-page exchange: the called station's identification, the speed
// choice, TSI, DCS and the training check, the pages and their post-page
// messages, with retraining and fallback. All state of the call's T.30
// procedure is in Class1Call; the flow passes it with the SendCall.
#pragma once

#include <cstdint>
#include <string>

#include "modem/hdlc.h"
#include "send/call.h"

namespace kivo {

struct Class1Call {
    explicit Class1Call(ModemSession& m) : link(m, send_hdlc_policy) {}

    // The modem the call runs on (its frame link's).
    ModemSession& modem() const { return *link.modem; }

    HdlcLink link;

    std::uint16_t modem_speed_mask = 0;  // bit r: the modem lists row r's training code
    std::uint16_t dis_speed_mask = 0;    // rows the remote's last DIS allows
    std::uint16_t allowed_rows = 0;      // rows the call may use: modem, DIS and usable rows
    int speed_index = 0;                 // the row in use; moves along the fallback order, restarts after a new DIS
    int min_scan_ms = 10;                // minimum scan line time of this call
    bool dis_two_d = false;              // the last DIS offers two-dimensional coding
    int tcf_bytes = 0;                   // zero octets of the 1.5 s training check
    std::string train_command;           // "AT+FTM=%d\r" with the row's training code
    std::string data_command;            // "AT+FTM=%d\r" with the row's page data code
    int dis_budget = 3;                  // DIS frames the call still acts on (again 3 after each confirmed page)
    int training_left = 2;               // further training checks that may go unanswered
    bool fine = false;                   // fine resolution (the 24-dot font)
    bool dis_ecm = false;                // the last DIS offers error correction
    bool dis_small_frames = false;       // ... and asks for 64-octet frames
    bool dis_t6 = false;                 // ... and takes T.6 coding with it
    bool ecm = false;                    // the pages go in error correction blocks
    int ecm_pages = 0;                   // pages sent with error correction (the PPS page counter)

    HdlcFrame frame_tsi, frame_dcs, frame_mps, frame_eop, frame_dcn;  // prepared
    HdlcFrame frame_rx;                                               // every received frame
    HdlcFrame frame_dis, frame_csi, frame_nsf;                        // kept from the remote
};

// ---- Pure pieces of the negotiation ----------------------------------------

// What a DIS allows this call.
struct DisChoice {
    bool known_rate = false;     // the DIS rate field is one of the six known values
    std::uint16_t dis_rows = 0;  // rows the rate field allows
    std::uint16_t allowed = 0;   // dis_rows, the modem's rows and the usable rows
    int min_scan_ms = 20;
    std::uint8_t dcs_fif3 = 0x80;  // DCS FIF octet 3: 80h plus the scan time bits 21-23
    bool two_d = false;            // bit 16: the receiver takes two-dimensional coding
    bool ecm = false;              // bit 27: the receiver takes error correction
    bool small_frames = false;     // bit 28: ... in frames of 64 octets
    bool t6 = false;               // bit 31: ... and T.6 coding
};
DisChoice read_dis(const HdlcFrame& dis, std::uint16_t modem_speed_mask, bool fine);

// The row to use from `allowed` (rows the DIS and the modem both offer):
// on a restart the first of the fallback order (V.17 14400, 12000, 9600,
// 7200, or V.33 14400, 12000; then V.29 9600, 7200; then V.27ter 4800,
// 2400) that is allowed, else the next allowed one after `current` in that
// order; 0 when none is left. Used after FTT, RTN and for a slower block.
int next_speed_row(std::uint16_t allowed, int current, bool restart);
// The row a CTC moves to: the next allowed row of the fallback order that
// has a lower bit rate; 0 when none.
int ctc_speed_row(std::uint16_t allowed, int current);
// Zero octets of a 1.5 s training check: (rate / 16) * 3.
int tcf_bytes_for(int bit_rate);

// ---- The call's steps ---------------------------------------------------------

// Asks the modem for its modulations ("AT+FTM=?") into modem_speed_mask;
// prints "error" and returns false when it does not answer with "OK".
bool query_class1_speeds(Class1Call& c1);
// Prepares TSI (from call.local_id), DCS (resolution from the font), MPS,
// EOP and DCN; forgets any stored CSI.
void build_frames(Class1Call& c1, const SendCall& call);
// Takes frame_dis into the call (allowed rows, scan time, DCS octet 3) and
// spends one DIS of the budget. False when the budget was used up or the
// rate field is unknown (then nothing changes).
bool parse_dis(Class1Call& c1);
// Moves to the next row (or the highest on a restart), filling DCS (rate,
// two-dimensional coding when the last DIS offers it and -m is not given,
// error correction when it offers that and -E is not given), commands,
// call.wire and tcf_bytes. False when no row is left.
bool choose_speed(Class1Call& c1, SendCall& call, bool restart);

// Moves to ctc_speed_row and fills what choose_speed fills. False when no
// row is left.
bool choose_ctc_speed(Class1Call& c1, SendCall& call);

// The call from right after "Modem connected" to the end of the last
// post-page exchange. call.stage becomes 2 once the remote is known, 1
// after each confirmed page but the last, 0 after the last. Returns
// orderly (DCN, then hang up) or hang_up (straight to the hang-up).
CallEnd class1_send_fax(Class1Call& c1, SendCall& call);

// DCN as the final frame (time-out 500 ticks): the orderly end's farewell.
bool send_dcn(Class1Call& c1);

}  // namespace kivo
