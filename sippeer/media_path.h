// The call's media between the peer's fax terminal and the far end: G.711
// in RTP through a fixed playout buffer, or T.38 packets in UDPTL with
// redundancy, each datagram sent through the lossy link. Time runs in 20 ms
// blocks on the monotonic clock, whatever the timer's own lateness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sip/playout_buffer.h"
#include "sip/udptl.h"
#include "sippeer/fax_end.h"
#include "sippeer/lossy_link.h"

struct udp_sock;
struct g711_state_s;

namespace kivo::sippeer {

struct PeerOptions;

class MediaPath {
public:
    MediaPath(const PeerOptions& options, FaxEnd& fax);
    ~MediaPath();
    MediaPath(const MediaPath&) = delete;
    MediaPath& operator=(const MediaPath&) = delete;

    // Binds the RTP and the UDPTL socket on host, each on a free port.
    bool open(const std::string& host, std::string& error);
    int audio_port() const { return audio_port_; }
    int t38_port() const { return t38_port_; }

    // Sends and takes the media at the far end's address and port; the fax
    // terminal is started on it (again, when the media changes).
    bool use_audio(const std::string& address, int port, int payload, std::string& error);
    bool use_t38(const std::string& address, int port, int far_max_datagram, int t38_version, std::string& error);
    // No media: what arrives is dropped and nothing is sent.
    void stop();
    const char* media_name() const;

    // Runs the 20 ms blocks due by now_ms and sends the held datagrams due.
    void tick(uint64_t now_ms);

    // The counts for the end of the run, in one line.
    std::string counts() const;

    // For the sockets' handlers.
    void audio_datagram(const uint8_t* data, std::size_t size);
    void t38_datagram(const uint8_t* data, std::size_t size);
    // The fax terminal's T.38 packets, each sent count times.
    void send_ifp(const uint8_t* ifp, std::size_t size, int count);

private:
    enum class Media { none, audio, t38 };
    bool set_far(const std::string& address, int port, std::string& error);
    void start_fax(bool t38, int far_max_datagram, int t38_version);
    void drain();
    void block();
    void send_datagram(const uint8_t* data, std::size_t size);

    const PeerOptions& options_;
    FaxEnd& fax_;
    udp_sock* audio_sock_ = nullptr;
    udp_sock* t38_sock_ = nullptr;
    int audio_port_ = 0, t38_port_ = 0;
    struct Far;
    std::unique_ptr<Far> far_;
    Media media_ = Media::none;
    int payload_ = 8;
    g711_state_s* encoder_ = nullptr;
    g711_state_s* decoder_ = nullptr;
    sip::PlayoutBuffer playout_;
    std::unique_ptr<sip::UdptlEncoder> udptl_out_;
    std::unique_ptr<sip::UdptlDecoder> udptl_in_;
    bool udptl_arrived_ = false;
    LossyLink link_;
    uint64_t now_ms_ = 0;
    uint64_t start_ms_ = 0;  // of the current media
    uint64_t blocks_ = 0;    // run since start_ms_
    uint16_t rtp_seq_ = 0;
    uint32_t rtp_time_ = 0;
    uint32_t ssrc_ = 0;
    std::vector<uint8_t> frame_;
    long audio_received_ = 0, audio_blocks_ = 0, audio_lost_ = 0, rtp_malformed_ = 0;
    long audio_refused_[5] = {};  // by the playout buffer's reason
    long audio_restarts_ = 0;
    int late_run_ = 0;                        // frames late in a row
    sip::UdptlDecoder::Counts udptl_counts_;  // of T.38 phases ended
};

}  // namespace kivo::sippeer
