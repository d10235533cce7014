/*
 * Runs the fax engine's T.30 terminal on audio or on T.38, with at most one of the two engine
 * states alive at a time. start_audio and start_t38 each first free any running state via stop,
 * reset the progress fields, create the new state and configure its T.30 through set_up. The media
 * side then drives it: audio_out, audio_in and audio_lost on audio, or t38_elapsed and t38_in on
 * T.38, while outgoing T.38 packets leave through send_packet to the SendIfp callback. The phase
 * handlers installed in set_up record progress on this object: B marks negotiation, D counts
 * pages, and E stores the result and the final page count.
 */
#include "sippeer/fax_end.h"

#include <spandsp.h>

namespace kivo::sippeer {

FaxEnd::FaxEnd(FaxSettings settings, SendIfp send_ifp)
    : settings_(std::move(settings)), send_ifp_(std::move(send_ifp)) {}

FaxEnd::~FaxEnd() { stop(); }

// Frees whichever state exists and nulls both pointers, so a second call, or one before any start,
// does nothing.
void FaxEnd::stop() {
    if (fax_ != nullptr) fax_free(fax_);
    if (t38_ != nullptr) t38_terminal_free(t38_);
    fax_ = nullptr;
    t38_ = nullptr;
}

// Gives both terminals the same T.30 setup; each phase handler gets this object as its user
// pointer.
void FaxEnd::set_up(t30_state_t* t30) {
    t30_set_tx_ident(t30, settings_.sending ? "kivosip-peer send" : "kivosip-peer receive");
    t30_set_ecm_capability(t30, settings_.ecm ? 1 : 0);
    t30_set_supported_modems(t30, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
    // T.6 needs error correction; without it the pages go as MR or MH.
    t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION |
                                            (settings_.ecm ? T30_SUPPORT_T6_COMPRESSION : 0));
    t30_set_supported_resolutions(t30, T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION |
                                           T30_SUPPORT_SUPERFINE_RESOLUTION | T30_SUPPORT_R8_RESOLUTION |
                                           T30_SUPPORT_R16_RESOLUTION);
    if (settings_.sending)
        t30_set_tx_file(t30, settings_.file.c_str(), -1, -1);
    else
        t30_set_rx_file(t30, settings_.file.c_str(), -1);
    t30_set_phase_b_handler(t30, on_phase_b, this);
    t30_set_phase_d_handler(t30, on_phase_d, this);
    t30_set_phase_e_handler(t30, on_phase_e, this);
    if (settings_.verbosity >= 2)
        span_log_set_level(t30_get_logging_state(t30), SPAN_LOG_SHOW_SEVERITY | SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_FLOW);
}

void FaxEnd::start_audio() {
    stop();
    pages_done_ = 0;
    negotiated_ = false;
    fax_ = fax_init(nullptr, settings_.calling ? 1 : 0);
    fax_set_transmit_on_idle(fax_, 1);
    fax_set_tep_mode(fax_, 0);
    set_up(fax_get_t30_state(fax_));
}

namespace {

// user is &send_ifp_ from start_t38; empty packets are not passed on, and the engine is always
// told 0.
int send_packet(t38_core_state_t*, void* user, const uint8_t* buf, int len, int count) {
    auto* send = static_cast<FaxEnd::SendIfp*>(user);
    if (len > 0) (*send)(buf, static_cast<std::size_t>(len), count);
    return 0;
}

}  // namespace

void FaxEnd::start_t38(int far_max_datagram, int t38_version) {
    stop();
    pages_done_ = 0;
    negotiated_ = false;
    t38_ = t38_terminal_init(nullptr, settings_.calling ? 1 : 0, send_packet, &send_ifp_);
    t38_core_state_t* core = t38_terminal_get_t38_core_state(t38_);
    t38_set_t38_version(core, t38_version);
    // The engine keeps its packets within the far end's datagram.
    t38_set_max_datagram_size(core, far_max_datagram > 0 ? far_max_datagram : 400);
    t38_terminal_set_tep_mode(t38_, 0);
    set_up(t38_terminal_get_t30_state(t38_));
}

void FaxEnd::audio_out(int16_t* amp, int samples) {
    int made = fax_ != nullptr ? fax_tx(fax_, amp, samples) : 0;
    // Zeroes whatever part of the block the engine did not fill, e.g. 160 asked and 100 made
    // leaves samples 100 to 159 silent.
    for (int i = made; i < samples; ++i) amp[i] = 0;
}

void FaxEnd::audio_in(const int16_t* amp, int samples) {
    // fax_rx takes a non-const pointer, hence the cast.
    if (fax_ != nullptr) fax_rx(fax_, const_cast<int16_t*>(amp), samples);
}

void FaxEnd::audio_lost(int samples) {
    if (fax_ != nullptr) fax_rx_fillin(fax_, samples);
}

void FaxEnd::t38_elapsed(int samples) {
    if (t38_ != nullptr) t38_terminal_send_timeout(t38_, samples);
}

void FaxEnd::t38_in(uint16_t seq, const uint8_t* ifp, std::size_t size) {
    if (t38_ != nullptr)
        t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(t38_), ifp, static_cast<int>(size), seq);
}

t30_state_t* FaxEnd::t30() const {
    if (fax_ != nullptr) return fax_get_t30_state(fax_);
    if (t38_ != nullptr) return t38_terminal_get_t30_state(t38_);
    return nullptr;
}

// Only an unfinished fax with a live engine is terminated; a phase E that follows then records the
// outcome.
void FaxEnd::call_ended() {
    if (!finished_ && t30() != nullptr) t30_terminate(t30());
}

int FaxEnd::on_phase_b(t30_state_t*, void* user, int) {
    static_cast<FaxEnd*>(user)->negotiated_ = true;
    return T30_ERR_OK;
}

int FaxEnd::on_phase_d(t30_state_t*, void* user, int) {
    ++static_cast<FaxEnd*>(user)->pages_done_;
    return T30_ERR_OK;
}

void FaxEnd::on_phase_e(t30_state_t* t30, void* user, int result) {
    auto* end = static_cast<FaxEnd*>(user);
    t30_stats_t stats{};
    t30_get_transfer_statistics(t30, &stats);
    // The final count comes from the engine's transfer statistics, transmitted or received pages
    // by direction.
    end->pages_ = end->settings_.sending ? stats.pages_tx : stats.pages_rx;
    end->result_ = result;
    end->finished_ = true;
}

std::string FaxEnd::result_text() const { return finished_ ? t30_completion_code_to_str(result_) : "not finished"; }

// Before phase E this is the running phase D count; after it, the engine's own total.
int FaxEnd::pages() const {
    if (finished_) return pages_;
    return pages_done_;
}

}  // namespace kivo::sippeer
