// The peer's fax terminal: the fax engine's own T.30 sending or receiving a
// TIFF file, over G.711 audio or over T.38 packets. Switching to T.38 in a
// call starts the engine's T.30 again on the new media, as gateways do when
// the re-INVITE follows the fax tones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct fax_state_s;
struct t38_terminal_state_s;
struct t30_state_s;

namespace kivo::sippeer {

struct FaxSettings {
    bool calling = false;  // the calling side of the call
    bool sending = false;  // sends file, else receives into it
    std::string file;
    bool ecm = false;
    int verbosity = 0;  // 2 and up: the engine's T.30 log on stderr
};

class FaxEnd {
public:
    // The engine's T.38 packets out, each to be sent `count` times.
    using SendIfp = std::function<void(const uint8_t* ifp, std::size_t size, int count)>;
    FaxEnd(FaxSettings settings, SendIfp send_ifp);
    ~FaxEnd();
    FaxEnd(const FaxEnd&) = delete;
    FaxEnd& operator=(const FaxEnd&) = delete;

    // Starts the engine on audio, or on T.38 with the far end's largest
    // datagram; a running engine is replaced.
    void start_audio();
    void start_t38(int far_max_datagram, int t38_version);
    bool on_t38() const { return t38_ != nullptr; }
    bool running() const { return fax_ != nullptr || t38_ != nullptr; }

    // Audio: samples to send, samples heard, a stretch never heard.
    void audio_out(int16_t* amp, int samples);
    void audio_in(const int16_t* amp, int samples);
    void audio_lost(int samples);
    // T.38: time passing, and a packet from the far end.
    void t38_elapsed(int samples);
    void t38_in(uint16_t seq, const uint8_t* ifp, std::size_t size);

    // The call is over: the engine ends the fax and judges it (done when
    // only its own disconnect was still going out, dropped otherwise).
    void call_ended();

    // The end of the fax (the engine's phase E) and its outcome.
    bool finished() const { return finished_; }
    int result() const { return result_; }
    std::string result_text() const;
    int pages() const;
    // Pages confirmed so far (the engine's phase D), and whether the call
    // has reached the image phase (its phase B) at all.
    int pages_done() const { return pages_done_; }
    bool negotiated() const { return negotiated_; }

private:
    void stop();
    t30_state_s* t30() const;
    void set_up(t30_state_s* t30);
    static int on_phase_b(t30_state_s*, void* user, int);
    static int on_phase_d(t30_state_s*, void* user, int);
    static void on_phase_e(t30_state_s*, void* user, int result);

    FaxSettings settings_;
    SendIfp send_ifp_;
    fax_state_s* fax_ = nullptr;
    t38_terminal_state_s* t38_ = nullptr;
    bool finished_ = false;
    int result_ = -1;
    int pages_ = 0;  // as counted at the end
    int pages_done_ = 0;
    bool negotiated_ = false;
};

}  // namespace kivo::sippeer
