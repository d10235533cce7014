// T.30 control frames through a Class 1 modem: the frame record, the frame
// codes, the modulation table, and the routines that send and receive one
// frame ("AT+FTH=3" / "AT+FRH=3", DLE transparency, DLE ETX). kivosend and
// kivorec use the same routines; what differs between them (first command,
// accepted replies, pauses, closing waits) is the HdlcPolicy each hands in
// with its link state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "coding/bit_order.h"
#include "modem/modem.h"
#include "platform/clock.h"

namespace kivo {

// ---- The frame record -----------------------------------------------------

// The longest frame kept: a PPR (address, control, FCF, a 32-octet frame
// map) and its two check octets.
inline constexpr int hdlc_max_octets = 40;
inline constexpr std::uint8_t hdlc_address = 0xFF;
inline constexpr std::uint8_t hdlc_control_more = 0x03;   // more frames follow
inline constexpr std::uint8_t hdlc_control_final = 0x13;  // the last frame of a sequence
inline constexpr std::uint8_t hdlc_final_bit = 0x10;

inline constexpr std::uint8_t dle = 0x10;
inline constexpr std::uint8_t etx = 0x03;
inline constexpr std::uint8_t can = 0x18;

// One control frame as exchanged with the modem (first bit on the line =
// least significant bit of each octet): octet 0 the address FFh, octet 1
// the control field, octet 2 the FCF, then the FIF. A received frame also
// holds the two check octets the modem passes on; they count in `length`.
struct HdlcFrame {
    std::int16_t length = 0;
    std::uint8_t octets[hdlc_max_octets] = {};
};

// Copies length and octets; returns the copy's FCF octet (as exchanged,
// 0 for a frame too short to have one).
std::uint8_t hdlc_copy_frame(HdlcFrame& to, const HdlcFrame& from);
// Whether the control octet carries the final bit.
bool hdlc_is_final(const HdlcFrame& frame);

// ---- Bit order and frame codes ---------------------------------------------

// The frame codes both programs send or recognise, in T.30 notation (first
// bit on the left) with the X bit where it is set (T.30 table 5-2). The
// octet with the modem is bit_reverse_table of the value.
enum FrameCode : std::uint8_t {
    fcf_dis = 0x01,     // digital identification signal: the called station's capabilities
    fcf_csi = 0x02,     // called subscriber identification (20 characters, last first)
    fcf_nsf = 0x04,     // non-standard facilities (kept, not used)
    fcf_dcs = 0xC1,     // digital command signal: the caller's choice (X = 1)
    fcf_tsi = 0xC2,     // transmitting subscriber identification (X = 1)
    fcf_nss = 0x44,     // non-standard set-up (X ignored by the receiver)
    fcf_cfr = 0x21,     // confirmation to receive: training accepted
    fcf_ftt = 0x22,     // failure to train: try a lower speed
    fcf_eom = 0xF1,     // end of message (X = 1)
    fcf_mps = 0xF2,     // multipage signal: more pages follow (X = 1)
    fcf_eop = 0xF4,     // end of procedure: that was the last page (X = 1)
    fcf_mcf = 0x31,     // message confirmation: page received well
    fcf_rtn = 0x32,     // retrain negative: page bad, retrain and send it again
    fcf_rtp = 0x33,     // retrain positive: page acceptable, retrain before the next
    fcf_crp = 0x58,     // command repeat: the last command was not understood
    fcf_dcn = 0xDF,     // disconnect, as kivosend sends it (X = 1)
    fcf_dcn_in = 0x5F,  // disconnect, as kivosend recognises it (X = 0)
    // Error correction: the caller's commands (X = 1) and the answers.
    fcf_pps = 0xFD,  // partial page signal: FIF post-page message, page, block, frames - 1
    fcf_eor = 0xF3,  // end of retransmission: FIF post-page message
    fcf_rr = 0xF6,   // receiver ready? (after RNR)
    fcf_ctc = 0xC8,  // continue to correct: FIF the DCS octet with the new rate
    fcf_ppr = 0x3D,  // partial page request: FIF the 256-bit map of frames to send again
    fcf_rnr = 0x37,  // receive not ready: ask again with RR
    fcf_err = 0x38,  // answer to EOR
    fcf_ctr = 0x23,  // answer to CTC
    fcf_fcd = 0x60,  // facsimile coded data: FIF frame number, then page data
    fcf_rcp = 0x61,  // return to control for partial page: the end of a block's data
};

// The octet exchanged with the modem for a frame code.
constexpr std::uint8_t fcf_octet(std::uint8_t code) { return bit_reverse_table[code]; }
static_assert(fcf_octet(fcf_dis) == 0x80 && fcf_octet(fcf_csi) == 0x40 && fcf_octet(fcf_nsf) == 0x20);
static_assert(fcf_octet(fcf_tsi) == 0x43 && fcf_octet(fcf_dcs) == 0x83 && fcf_octet(fcf_cfr) == 0x84);
static_assert(fcf_octet(fcf_ftt) == 0x44 && fcf_octet(fcf_eom) == 0x8F && fcf_octet(fcf_mps) == 0x4F);
static_assert(fcf_octet(fcf_eop) == 0x2F && fcf_octet(fcf_mcf) == 0x8C && fcf_octet(fcf_rtn) == 0x4C);
static_assert(fcf_octet(fcf_rtp) == 0xCC && fcf_octet(fcf_crp) == 0x1A);
static_assert(fcf_octet(fcf_dcn) == 0xFB && fcf_octet(fcf_dcn_in) == 0xFA);
static_assert(fcf_octet(fcf_pps) == 0xBF && fcf_octet(fcf_eor) == 0xCF && fcf_octet(fcf_rr) == 0x6F);
static_assert(fcf_octet(fcf_ctc) == 0x13 && fcf_octet(fcf_ppr) == 0xBC && fcf_octet(fcf_rnr) == 0xEC);
static_assert(fcf_octet(fcf_err) == 0x1C && fcf_octet(fcf_ctr) == 0xC4);
static_assert(fcf_octet(fcf_fcd) == 0x06 && fcf_octet(fcf_rcp) == 0x86);

// The received frame's FCF in T.30 notation, X bit included (0 for a frame
// too short to have one).
std::uint8_t hdlc_frame_code(const HdlcFrame& frame);

// ---- Modulations -------------------------------------------------------------

// One Class 1 modulation: the code for the training check and for page
// data ("AT+FTM=", "AT+FRM="), its bit rate and the DCS data signalling
// rate field (T.30 bits 11-14) as it sits in FIF octet 2 (bit 11 = 04h,
// bit 12 = 08h, bit 13 = 10h, bit 14 = 20h).
struct SpeedEntry {
    std::uint8_t train_code;
    std::uint8_t data_code;
    std::uint16_t bit_rate;
    std::uint8_t dcs_rate_bits;
};

inline constexpr int speed_rows = 15;
inline constexpr std::uint8_t dcs_rate_field = 0x3C;  // bits 11-14 in FIF octet 2

inline constexpr std::array<SpeedEntry, speed_rows> speed_table = {{
    {3, 3, 300, 0x00},        // 0  V.21, never chosen
    {24, 24, 2400, 0x00},     // 1  V.27ter
    {48, 48, 4800, 0x08},     // 2  V.27ter
    {72, 72, 7200, 0x0C},     // 3  V.29
    {73, 74, 7200, 0x2C},     // 4  V.17, long training then short
    {74, 74, 7200, 0x2C},     // 5  V.17 short training, never allowed
    {96, 96, 9600, 0x04},     // 6  V.29
    {97, 98, 9600, 0x24},     // 7  V.17
    {98, 98, 9600, 0x24},     // 8  V.17 short training, never allowed
    {121, 121, 12000, 0x18},  // 9  V.33
    {121, 122, 12000, 0x28},  // 10 V.17
    {122, 122, 12000, 0x28},  // 11 V.17 short training, never allowed
    {145, 145, 14400, 0x10},  // 12 V.33
    {145, 146, 14400, 0x20},  // 13 V.17
    {146, 146, 14400, 0x20},  // 14 V.17 short training, never allowed
}};

// The rows a call may use at all: the short-training rows 5, 8, 11 and 14
// are left out.
inline constexpr std::uint16_t usable_speed_rows = 0x36DF;

// Reads a modem's list of modulation codes ("3,24,48,72,73,74,96,...", the
// answer to "AT+FTM=?" or "AT+FRM=?"): bit r is set for every row whose
// training code is listed. Each item is a decimal number (leading blanks
// and a sign allowed, up to the first non-digit); an item that does not
// begin with a number adds nothing.
std::uint16_t speed_mask_from_list(const char* list);

// Asks the modem for its modulations ("AT+FTM=?" to send, "AT+FRM=?" to
// receive) and reads them into `mask` (speed_table rows); a RING of an
// incoming call ahead of the list is passed over. False after "error" when
// the modem does not confirm the list within `ok_ticks`.
bool query_modem_speeds(ModemSession& m, const char* command, std::uint64_t ok_ticks, std::uint16_t& mask);

// ---- Frames built and read ---------------------------------------------------

// Characters of a station identifier (TSI, CSI), T.30 5.3.6.2.4.
inline constexpr std::size_t station_id_length = 20;

// The configured identifier as a station sends it: cut or blank-padded to
// exactly station_id_length characters.
std::string station_id(std::string_view configured);

// A frame of the given octets (at most hdlc_max_octets are kept).
HdlcFrame hdlc_make_frame(std::initializer_list<std::uint8_t> octets);

// An identification frame: address, `control`, the FCF octet, then the
// identifier's characters, last first, as T.30 sends them.
HdlcFrame hdlc_id_frame(std::uint8_t control, std::uint8_t fcf, std::string_view id);

// The identifier of a received identification frame, in reading order
// (at most station_id_length characters; raw: print it only through
// printable_remote_text).
std::string hdlc_frame_identifier(const HdlcFrame& frame);

// " %02x" for every stored octet, check octets included: how a frame
// nobody expected is reported.
std::string hdlc_octets_text(const HdlcFrame& frame);

// ---- Sending and receiving frames ----------------------------------------

// What one program's frame routines do differently.
struct HdlcPolicy {
    bool tx_needs_fth_at_start;   // the first send begins with "AT+FTH=3"
    bool rx_armed_at_start;       // the first receive skips "AT+FRH=3"
    bool fth_accepts_ok;          // "OK" to "AT+FTH=3" counts as well as "CONNECT"
    std::int16_t fth_pause_10ms;  // pause after that reply
    std::uint16_t close_ticks;    // the wait for the modem's answer after DLE ETX
    bool close_by_finality;       // final frame needs "OK", non-final "CONNECT"; else either
    bool keeps_last_reply;        // last_frame_reply is kept for error messages
    bool echo_per_octet;          // " \b" printed after each stored octet
};

// kivosend: the modem is already receiving the called station's first
// frame when it reports the connection.
inline constexpr HdlcPolicy send_hdlc_policy{
    .tx_needs_fth_at_start = true,
    .rx_armed_at_start = true,
    .fth_accepts_ok = true,
    .fth_pause_10ms = 2,
    .close_ticks = 600,
    .close_by_finality = false,
    .keeps_last_reply = true,
    .echo_per_octet = false,
};
// kivorec: the frames after answering follow the "CONNECT" to "ATA" at
// once, and every receive is commanded.
inline constexpr HdlcPolicy receive_hdlc_policy{
    .tx_needs_fth_at_start = false,
    .rx_armed_at_start = false,
    .fth_accepts_ok = false,
    .fth_pause_10ms = 8,
    .close_ticks = 360,
    .close_by_finality = true,
    .keeps_last_reply = false,
    .echo_per_octet = true,
};

// The frame state of one call's link with the modem.
struct HdlcLink {
    explicit HdlcLink(ModemSession& m, const HdlcPolicy& p = send_hdlc_policy)
        : modem(&m), policy(&p), tx_needs_fth(p.tx_needs_fth_at_start), rx_armed(p.rx_armed_at_start) {}

    ModemSession* modem;
    const HdlcPolicy* policy;
    // The next send must put the modem into frame transmission first: the
    // final-frame argument of the last send (after a non-final frame the
    // modem is still transmitting).
    bool tx_needs_fth;
    // The modem is already receiving a frame: the next receive skips its
    // command. Cleared by the first receive.
    bool rx_armed;
    // The ReplyCode of the last wait in hdlc_send_frame (0 when it never got
    // that far).
    int last_frame_reply = 0;
    // The last hdlc_receive_frame got a whole frame that the modem did not
    // confirm (its check was wrong): the far end spoke, the line spoilt it.
    bool rx_bad_check = false;
};

// Sends one frame, setting or clearing the final bit of its control octet
// by `final_frame`; `timeout` (ticks) bounds the "CONNECT" wait and the
// octets' transmission. 1 when the modem accepted the frame, else 0.
int hdlc_send_frame(HdlcLink& link, HdlcFrame& frame, bool final_frame, std::uint16_t timeout);

// Receives one frame into `frame`; `timeout` (ticks) bounds the "CONNECT"
// wait and, afresh, the octets. 1 when a frame came and the modem confirmed
// its check with "OK", else 0 (rx_bad_check tells a frame whose check was
// wrong from none at all). At most hdlc_max_octets octets are stored.
int hdlc_receive_frame(HdlcLink& link, HdlcFrame& frame, std::uint16_t timeout);

// Offers one octet until the serial driver takes it or clock tick
// `deadline` (see clock_now) has passed. True when it was taken.
bool offer_until(SerialPort& port, std::uint8_t octet, std::uint64_t deadline);

// Ticks a single octet may be held back by the modem's flow control (XOFF
// or CTS low) before the transmission counts as failed: about 30 s. A modem
// holds its computer back only while its transmit buffer drains, which
// takes well under a second at the slowest rate; half a minute is far past
// anything a working modem does, and ends a stuck one without hanging.
inline constexpr auto flow_hold_limit_ticks = static_cast<std::uint16_t>(ticks_in(std::chrono::seconds(30)).count());

// Offers an octet of a data stream (training check, page data) until the
// driver takes it, for at most flow_hold_limit_ticks of refusals. True
// when it was taken.
bool offer_within_hold_limit(SerialPort& port, std::uint8_t octet);

// Offers CAN (end the modem's receive or transmit state) until it is taken,
// at most flow_hold_limit_ticks.
void hdlc_send_can(SerialPort& port);

}  // namespace kivo
