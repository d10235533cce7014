/*
 * Runs a spandsp fax engine as the far-end fax machine. The constructor sets the engine's T.30
 * capabilities, identifier and TIFF file, and registers the free functions below as callbacks,
 * with the FaxTerminal as their user pointer. The engine's phase B, D and E events and each frame
 * it sees therefore land in the on_ methods. transmit and receive move audio blocks through the
 * engine, the callbacks refresh the FaxReport from the engine's transfer statistics, and phase E
 * marks the report finished, which terminate checks.
 */
#include "line/fax_terminal.h"

#include <algorithm>

#include <spandsp.h>

#include "line/log.h"
#include "line/spandsp_log.h"

namespace kivo::line {

namespace {

// Bridges the engine's C callback to the member: user is the FaxTerminal registered in the
// constructor, and T30_ERR_OK lets the call go on.
int phase_b(t30_state_t*, void* user, int result) {
    static_cast<FaxTerminal*>(user)->on_phase_b(result);
    return T30_ERR_OK;
}

int phase_d(t30_state_t*, void* user, int result) {
    static_cast<FaxTerminal*>(user)->on_phase_d(result);
    return T30_ERR_OK;
}

void phase_e(t30_state_t*, void* user, int completion) { static_cast<FaxTerminal*>(user)->on_phase_e(completion); }

// One line per T.30 frame the far end sends or receives.
// A CFR received tells a sending far end that its page data starts now.
void frame_seen(t30_state_t*, void* user, int incoming, const uint8_t msg[], int len) {
    // A frame shorter than three bytes has no frame type at msg[2], and both the log line and the
    // CFR test read that byte.
    if (len < 3) return;
    log_line(log_modem, "far end: %s %s", incoming ? "<-" : "->", t30_frametype(msg[2]));
    // Bit 0 of the type byte is masked off, so CFR matches whichever way that bit is set; only
    // frames the far end received count.
    if (incoming && (msg[2] & 0xFE) == T30_CFR) static_cast<FaxTerminal*>(user)->on_confirmed();
}

}  // namespace

// Any encoding not listed gives "other coding", so a log line never gets a null string.
const char* coding_name(int encoding) {
    switch (encoding) {
    case T4_COMPRESSION_ITU_T4_1D: return "MH";
    case T4_COMPRESSION_ITU_T4_2D: return "MR";
    case T4_COMPRESSION_ITU_T6: return "MMR";
    default: return "other coding";
    }
}

const char* resolution_name(int y_resolution) {
    // The tests run from the finest down: a value at or above the superfine threshold is
    // superfine, one between the fine and superfine thresholds is fine, and anything lower, 0
    // included, is standard.
    if (y_resolution >= T4_Y_RESOLUTION_SUPERFINE) return "superfine";
    if (y_resolution >= T4_Y_RESOLUTION_FINE) return "fine";
    return "standard";
}

FaxTerminal::FaxTerminal(Role role, const std::string& file, const std::string& ident, int modems, bool one_d, bool ecm,
                         bool t6)
    : role_(role) {
    // The null state asks fax_init to allocate one; the second argument makes the engine the
    // calling party when the role is send.
    fax_ = fax_init(nullptr, role == Role::send);
    t30_ = fax_get_t30_state(fax_);
    // Makes fax_tx keep producing samples while the engine has nothing to send.
    fax_set_transmit_on_idle(fax_, 1);
    attach_engine_log(fax_get_logging_state(fax_), "far-end");
    attach_engine_log(t30_get_logging_state(t30_), "far-end");
    t30_set_tx_ident(t30_, ident.c_str());
    // Error correction only when asked for: the calls without it are the
    // ones most peers make.
    t30_set_ecm_capability(t30_, ecm ? 1 : 0);
    // modems: bit 0 V.27 ter, bit 1 V.29, bit 2 V.17.
    t30_set_supported_modems(t30_, ((modems & 1) != 0 ? T30_SUPPORT_V27TER : 0) |
                                       ((modems & 2) != 0 ? T30_SUPPORT_V29 : 0) |
                                       ((modems & 4) != 0 ? T30_SUPPORT_V17 : 0));
    // One-dimensional coding is always offered, two-dimensional coding is added unless one_d is
    // set, and T.6 only when t6 is set.
    t30_set_supported_compressions(t30_, T30_SUPPORT_T4_1D_COMPRESSION | (one_d ? 0 : T30_SUPPORT_T4_2D_COMPRESSION) |
                                             (t6 ? T30_SUPPORT_T6_COMPRESSION : 0));
    // -1 takes no page limit: the whole file is sent, or every page is received.
    if (role == Role::receive)
        t30_set_rx_file(t30_, file.c_str(), -1);
    else
        t30_set_tx_file(t30_, file.c_str(), -1, -1);
    // Each handler gets this as its user pointer, so the FaxTerminal must keep its address while
    // the engine runs; copying and assignment are deleted.
    t30_set_phase_b_handler(t30_, phase_b, this);
    t30_set_phase_d_handler(t30_, phase_d, this);
    t30_set_phase_e_handler(t30_, phase_e, this);
    t30_set_real_time_frame_handler(t30_, frame_seen, this);
}

FaxTerminal::~FaxTerminal() {
    // fax_init can return null, so the engine is freed only when it was made.
    if (fax_ != nullptr) fax_free(fax_);
}

void FaxTerminal::transmit(int16_t* amp, int samples) {
    // fax_tx returns the number of samples it wrote. The rest of the block, or all of it when the
    // count is negative, is zeroed, so the line never carries stale samples.
    int n = fax_tx(fax_, amp, samples);
    std::fill(amp + std::max(n, 0), amp + samples, int16_t{0});
}

void FaxTerminal::receive(int16_t* amp, int samples) { fax_rx(fax_, amp, samples); }

void FaxTerminal::terminate() {
    // Once phase E has run the call is already over, so T.30 is ended only when it has not
    // finished yet.
    if (!report_.finished) t30_terminate(t30_);
}

void FaxTerminal::update_stats() {
    t30_stats_t stats{};
    t30_get_transfer_statistics(t30_, &stats);
    // The page count is taken from the direction that matches the role.
    report_.pages = role_ == Role::receive ? stats.pages_rx : stats.pages_tx;
    report_.bit_rate = stats.bit_rate;
    report_.y_resolution = stats.y_resolution;
    // The engine may have no remote identifier yet; an empty string keeps remote_id valid.
    const char* id = t30_get_rx_ident(t30_);
    report_.remote_id = id != nullptr ? id : "";
}

void FaxTerminal::on_confirmed() { confirmed_ = true; }

void FaxTerminal::on_phase_b(int) {
    // Records that the far end reached the capability exchange; the remote identifier is known by
    // then and goes through printable because it comes from outside.
    phase_b_passed_ = true;
    update_stats();
    log_line(log_call, "far end: phase B, remote \"%s\"", printable(report_.remote_id).c_str());
}

void FaxTerminal::on_phase_d(int) {
    update_stats();
    // The report does not keep the coding, row count or bad rows, so the statistics are read a
    // second time for this log line.
    t30_stats_t stats{};
    t30_get_transfer_statistics(t30_, &stats);
    log_line(log_call, "far end: page %d %s at %d bit/s, %s resolution, %s, %d rows, %d bad", report_.pages,
             role_ == Role::receive ? "received" : "sent", stats.bit_rate, resolution_name(stats.y_resolution),
             coding_name(stats.encoding), stats.length, stats.bad_rows);
}

void FaxTerminal::on_phase_e(int completion) {
    update_stats();
    // Setting finished here is what terminate checks, so a call the engine has ended is not ended
    // again.
    report_.finished = true;
    report_.completion = completion;
    report_.completion_text = t30_completion_code_to_str(completion);
    log_line(log_call, "far end: call ended: %s (%d), %d page(s)", report_.completion_text.c_str(), completion,
             report_.pages);
}

}  // namespace kivo::line
