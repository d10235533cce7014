// The steps of a Class 1 call and how each hands over to the next; shared
// by the negotiation and the transmission sources only.
#pragma once

#include <chrono>

#include "platform/clock.h"
#include "send/class1.h"

namespace kivo::class1 {

enum class Next {
    negotiate,   // TSI, DCS, training check
    page_start,  // page data command, the page, the post-page exchange
    orderly,     // proceed to hang up (DCN first)
    hang_up,     // hang up directly
};

Next identify(Class1Call& c1, SendCall& call);
Next negotiate(Class1Call& c1, SendCall& call);
Next send_page(Class1Call& c1, SendCall& call);
// The page in error correction blocks, each with its PPS and the
// receiver's answers (PPR, RNR, MCF), CTC or EOR after the fourth PPR.
Next send_page_ecm(Class1Call& c1, SendCall& call);

// Ticks to wait for the modem's OK after the DLE ETX of a page or an error
// correction block sent at `bit_rate`: the modem says OK only once it has
// sent what it holds, which takes seconds at the lower rates. A shorter
// wait takes the data's end for a failure and cancels it off the line.
std::uint64_t data_end_ticks(int bit_rate);

// The far end answered a post-page command or a PPS with the first frame
// of a sequence (CSI or NSF before its DIS): reads on to the sequence's
// final frame, into frame_rx. False when a frame of it did not come.
bool receive_to_final_frame(Class1Call& c1, std::uint16_t ticks);
// The far end's answer to command `name`, read to its final frame into
// frame_rx, each frame within T4. A frame whose check was wrong means the
// far end spoke (its answer or a frame of its own ran into noise or into
// our command): it is listened for once more, for far_repeat_ticks, before
// the command goes again, since a far end gone back to phase B repeats its
// DIS after its own T4, and a command sent at once would run into that
// repeat. `after_data`: the command follows page data or a block, the
// first time. A far end that lost the data's training went back to phase B
// during it and sends its DIS as the data's carrier ends, into the
// command; neither side hears the other, and the far end takes the command
// repeated after our T4 for a wrong one and hangs up. So when nothing at
// all was heard in T4, the listen goes on until collided_repeat_ticks after
// the command, for the far end's repeated DIS. False when no whole answer
// came.
bool receive_answer(Class1Call& c1, const char* name, bool after_data = false);
// The far end answered a command after the training with a DIS (in
// frame_rx): it went back to phase B, so the call does too. The DIS is
// taken, the current row kept when it still allows it, and a new DCS and
// training follow (Next::negotiate); orderly when the DIS cannot be used.
Next back_to_phase_b(Class1Call& c1, SendCall& call);
// Runs the training exchanges until the far end confirms one with CFR
// (true) or the call ends (false).
bool train_until_confirmed(Class1Call& c1, SendCall& call);
// T4, the wait for the far end's answer to a command (3 s).
inline constexpr std::uint16_t answer_t4_ticks = 438;
// The listen for a far end's repeat after a garbled frame of it: its own
// T4 at the top of T.30's tolerance (3 s + 15 %), the first flags of the
// repeat's preamble, and a margin (4 s).
inline constexpr auto far_repeat_ticks = static_cast<std::uint16_t>(ticks_in(std::chrono::seconds(4)).count());
// The listen, from the end of a command sent after data, for the repeat of
// a DIS that ran into it: that DIS (with CSI before it) ends up to about 1 s
// after the command, then far_repeat_ticks (5 s in all). Within the 4.5 s
// + 15 % that T.30 allows for T4 of manual units, which every receiver's
// T2 (6 s +- 1 s) is made to outlast.
inline constexpr auto collided_repeat_ticks = static_cast<std::uint16_t>(ticks_in(std::chrono::seconds(5)).count());

// Whether the page in the store is the document's last.
bool last_page(const SendCall& call);
// A page the receiver confirmed: the next one into the store, or the end
// of the call after the last.
Next on_mcf(SendCall& call, bool last);

// Sleeps until clock tick `tick` (see clock_now).
void wait_until(ModemSession& m, std::uint64_t tick);
// Offers CAN, then gives the modem 30 ticks to say "OK".
void cancel_and_settle(ModemSession& m);
// An answer the procedure has no use for: `what`, the abort notice, then
// `label` and " %02x" for each octet of the frame, check octets included.
void report_unknown_frame(const char* what, const char* label, const HdlcFrame& frame);

}  // namespace kivo::class1
