// A channel of the SIP line: a Class 1 fax modem on a pseudo-terminal, so
// that fax programs use it as they use a modem on a serial port, whose line
// side is a call's media: G.711 audio frames, or T.38 packets in UDPTL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "line/class1_modem.h"
#include "line/pty_port.h"
#include "sip/playout_buffer.h"
#include "sip/udptl.h"

struct g711_state_s;
struct modem_connect_tones_rx_state_s;

namespace kivo::sip {

enum class Media { none, audio, t38 };
const char* media_name(Media media);

// What the channel sends towards the far end; the call's transport puts it
// on the network.
class MediaOut {
public:
    virtual ~MediaOut() = default;
    // One 20 ms frame of G.711.
    virtual void send_audio(const uint8_t* frame, std::size_t size) = 0;
    virtual void send_udptl(const uint8_t* datagram, std::size_t size) = 0;
};

struct ChannelSettings {
    int playout_ms = 60;  // audio held back against network jitter
    bool alaw = true;     // G.711 A-law, else mu-law
    int redundancy = 3;   // earlier T.38 packets repeated in each datagram
    // The far end's largest datagram (its T38FaxMaxDatagram) and ours.
    std::size_t far_max_datagram = 400;
    std::size_t max_datagram = 1500;
    int reorder_window = 4;  // T.38 packets waited for when one is missing
    int t38_version = 0;     // as agreed with the far end
};

// 20 ms of G.711 at 8000 samples a second.
constexpr std::size_t audio_frame_bytes = line::block_samples;

// What lasts and what a call leaves behind. The channel keeps, from its
// start to its end, only its pseudo-terminal (and, in the line, the call's
// sockets beside it) and what the program set on the modem with AT
// commands; a program that closes the port or drops DTR resets the modem
// as well. Everything else belongs to one call and starts afresh when the
// next call's media are agreed (set_media from none), whether or not the
// program closed the port in between, as a receiver waiting call after
// call never does:
//   - the T.38 engine: its packet numbers both ways, the indicator and
//     data it last heard, its timed sends and receive timeout, and the ECM
//     translation over T.38 (restarted too at a switch to T.38 in a call,
//     a new stream of packets);
//   - the UDPTL decoder and encoder with their sequence numbers, and the
//     playout buffer of G.711 frames;
//   - the modem's line side: frames received and not yet read, the
//     modulation last in use, the notes logged once a call;
//   - the listening for the far end's fax tones and whether one was heard.
// The agreed terms (agree()) are the call's too, set anew for each call.
// The counts (counts()) add up over the channel's calls.
class Channel : private line::T38Link {
public:
    Channel(std::string name, line::CallControl& calls, MediaOut& out, ChannelSettings settings);
    ~Channel() override;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Creates the pseudo-terminal, linked as link unless that is empty.
    bool open(const std::string& link, std::string& error);
    const std::string& name() const { return name_; }
    line::PtyPort& port() { return port_; }
    line::Class1Modem& modem() { return modem_; }

    // The call's media as negotiated; none while no call is up. From none
    // a call starts: what the last one left goes (see above). A switch in
    // a call (audio to T.38) keeps the modem's state but for its T.38
    // engine, which starts a new stream of packets.
    void set_media(Media media);
    Media media() const { return media_; }

    // The far end's terms for the call, as agreed: the G.711 law, its
    // largest datagram, the T.38 version and our redundancy towards it.
    // Taken at the next set_media; the law at once.
    void agree(bool alaw, std::size_t far_max_datagram, int t38_version, int redundancy);

    // While on audio, listens to what the far end sends for a fax
    // machine's answer tone (CED) or V.21 flags; fax_tone_heard() then
    // stays true until the media change.
    void listen_for_fax_tones(bool on);
    bool fax_tone_heard() const { return fax_tone_heard_; }

    // Media from the far end.
    void audio_in(uint16_t seq, const uint8_t* frame, std::size_t size);
    void udptl_in(const uint8_t* datagram, std::size_t size);

    // One 20 ms tick: the program's bytes to the modem, the modem's line
    // side both ways, the modem's replies to the program. Tells what
    // happened on the port (the program opened or closed it).
    line::PortEvent tick();

    struct Counts {
        long audio_lost = 0;     // frames due that never came
        long audio_refused = 0;  // frames late, early or of a wrong size
        UdptlDecoder::Counts udptl;
    };
    Counts counts() const;

private:
    void send_ifp(const uint8_t* packet, std::size_t size, int count) override;
    void to_modem(uint16_t seq, const uint8_t* ifp, std::size_t size);
    void audio_tick();
    void t38_tick();
    static void tone_heard(void* user, int tone, int level, int delay);

    std::string name_;
    line::CallControl& calls_;
    MediaOut& out_;
    ChannelSettings settings_;
    line::PtyPort port_;
    line::Class1Modem modem_;
    Media media_ = Media::none;
    g711_state_s* encoder_ = nullptr;
    g711_state_s* decoder_ = nullptr;
    modem_connect_tones_rx_state_s* tones_ = nullptr;
    bool fax_tone_heard_ = false;
    PlayoutBuffer playout_;
    std::unique_ptr<UdptlEncoder> udptl_out_;
    std::unique_ptr<UdptlDecoder> udptl_in_;
    bool udptl_arrived_ = false;  // a datagram came this tick
    Counts counts_;
    UdptlDecoder::Counts earlier_udptl_;  // of the calls' T.38 phases before this one
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> packet_;
};

}  // namespace kivo::sip
