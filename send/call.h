// One sending call, from the modem's bring-up to its release. The modem
// phase passes this record explicitly between its steps (bring-up and
// dialling, the Class 1 or Class 2 procedure, the hang-up) instead of
// keeping the call's state in globals; the flow reads `stage` at the end
// and ends the program with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "coding/wire_coder.h"
#include "document/document.h"
#include "modem/modem.h"
#include "send/send_stage.h"

namespace kivo {

// How a call procedure hands the call back to the flow.
enum class CallEnd {
    orderly,  // "Proceed to hang up": with Class 1 the DCN frame goes first
    hang_up,  // straight to the hang-up, no DCN
};

// The phases of a call as a follower outside hears of them.
enum class SendPhase {
    dialling,  // the number is being dialled
    training,  // a rate was chosen and the line is being trained for it
    page,      // the page page_no is being sent
};

struct SendCall {
    // The call takes its page count from the document's preparation,
    // which leaves page_no at the first page to send.
    SendCall(Document& doc, ModemSession& m)
        : document(doc), modem(m), page_no(doc.render.page_no), page_total(doc.render.page_total) {}

    // The page store and the page files of the pages being sent.
    Document& document;
    // The modem the call runs on.
    ModemSession& modem;
    // The page being sent (from 1; 0 when nothing was prepared) and the
    // pages of the fax: the transmitters send while page_no < page_total.
    int page_no = 0;
    int page_total = 0;
    // How far the call got (see SendStage).
    SendStage stage = SendStage::modem_not_initialised;
    // The configured own number, blank-padded to exactly 20 characters.
    std::string local_id;
    // Page re-sends allowed in the whole call, Class 1 and Class 2 alike.
    int page_retries = 3;
    // How page data goes on the line: MH or MR, K, and the bits a scan line
    // takes at least (set by the speed choice from the DIS and the rate).
    WireCoding wire;
    // -m: one-dimensional coding only, even to a receiver that takes MR.
    bool one_dimensional_only = false;
    // -E: no error correction, even where the receiver offers it.
    bool no_ecm = false;
    // The remote station's identifier as received (raw: print it only
    // through printable_remote_text).
    std::string remote_id;
    // The number as entered, and the dial command built from it ("ATDT" or
    // "ATDP", the number, "\r").
    std::string fax_number;
    std::string dial_command;
    // Dial attempts still allowed, counted down from the configured
    // dial_repeat_times (the configuration itself is not changed).
    int dial_repeat_times = 0;
    // Clock tick at which the connection was made (the connection time).
    std::uint64_t connected_at = 0;
    // Bit rate of the page data agreed for the call (0: none yet), for the
    // call log.
    int bit_rate = 0;
    // The pages go in error correction blocks (as agreed with the far end).
    bool error_correction = false;
    // A frame of the far end's came, whole or spoilt: a fax machine
    // answered, even when its DIS was never read.
    bool fax_heard = false;
    // Told of the call's progress, for a program that follows it from
    // outside (the fax service records each confirmed page as it comes, so
    // that a later call resumes after it); empty in kivosend.
    std::function<void()> on_connected;
    std::function<void(int page_no)> on_page_confirmed;
    // Told as the call enters each phase; the call's fields say the rest
    // (the number, the rate and error correction, the remote's identifier,
    // the page of the pages).
    std::function<void(SendPhase)> on_phase;
};

inline void tell_phase(const SendCall& call, SendPhase phase) {
    if (call.on_phase) call.on_phase(phase);
}

}  // namespace kivo
