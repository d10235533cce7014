// The pieces of a Class 1 answering call that the page receive and the
// error correction receive share; for the receiving sources only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receive/class1_receive.h"

namespace kivo::class1_rx {

// Waits in ticks.
inline constexpr std::uint16_t carrier_end_ticks = 500;
inline constexpr std::uint16_t page_capture_ticks = 24000;  // about 165 s
inline constexpr std::uint16_t ppm_receive_ticks = 1200;
inline constexpr std::uint16_t mcf_send_ticks = 1000;
// The pause between frames, in units of 10 ms.
inline constexpr std::int16_t frame_gap_10ms = 8;

// A frame code with its X bit cleared: commands are recognised whichever
// way the caller sets it.
inline constexpr std::uint8_t code_without_x = 0x7F;

// The settings of the DCS in frame_dcs_in, for the training and pages that
// follow it.
void take_dcs(ReceiveCall& call, ReceiveRun& run);

// How a training check went.
enum class Training {
    passed,      // CFR sent
    failed,      // the line spoilt the zeros: FTT sent, the caller tries a lower rate
    missed,      // the modem never connected to the check: the caller repeats its DCS
    no_connect,  // the call is over (the device gone, a stop request)
};
// The training check that follows the DCS in frame_dcs_in, and its answer.
Training receive_training(ReceiveCall& call, ReceiveBlocks& blocks, std::vector<std::uint8_t*>& table);

// What comes after a page's post-page command.
enum class PostMessage { next_page, renegotiate, last_page, hang_up };

// "HDLC = " and every stored octet, for a frame that was not expected.
void print_wrong_frame(const HdlcFrame& frame);
// Sends the data receive command "AT+FRM=code", dropping what still waits
// of the modem's last reply line so that a capture begins with its answer.
int send_receive_command(ModemSession& m, int code);
// Waits for the capture to end with DLE ETX, at most `limit` ticks; stops
// a capture that does not end in time and returns false.
bool wait_capture(SerialPort& port, Capture& c, std::uint16_t limit);
// Ends a data receive the modem is still in.
void cancel_receive(ModemSession& m);
// Starts capturing the modem's data into the run's blocks.
void start_capture(ReceiveCall& call, ReceiveBlocks& blocks, std::vector<std::uint8_t*>& table);

// One page under error correction: block after block, each received at bit
// level until every frame is there (PPR asks for the missing ones), then
// confirmed with MCF. CTC moves to its new speed; EOR ends a block as it
// is. The page is written to `name` before its last answer.
PostMessage receive_ecm_page(ReceiveCall& call, ReceiveRun& run, ReceiveBlocks& blocks,
                             std::vector<std::uint8_t*>& table, const std::string& name);

}  // namespace kivo::class1_rx
