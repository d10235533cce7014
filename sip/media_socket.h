// A channel's media on the network: an RTP socket for G.711 audio and a
// UDP socket for UDPTL (libre's, in media_socket.cpp). The socket of the
// media in use is read on the line's tick, all datagrams waiting at once,
// rather than with a wake-up of the event loop for each (audio comes 50
// times a second on every channel); the other stays on the event loop,
// which drops what comes to it. Only datagrams from the far end's
// negotiated address and port are taken; everything else is dropped and
// counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sip/channel.h"
#include "sip/sdp_offer_answer.h"

namespace kivo::sip {

// The media ports' range when the settings name none.
inline constexpr int default_media_low = 16384;
inline constexpr int default_media_high = 32767;

class MediaSocket : public MediaOut {
public:
    // Audio frames (the RTP sequence number and payload) and UDPTL
    // datagrams from the far end.
    using AudioIn = std::function<void(uint16_t seq, const uint8_t* payload, std::size_t size)>;
    using UdptlIn = std::function<void(const uint8_t* datagram, std::size_t size)>;

    MediaSocket(AudioIn audio, UdptlIn udptl);
    ~MediaSocket() override;
    MediaSocket(const MediaSocket&) = delete;
    MediaSocket& operator=(const MediaSocket&) = delete;

    // Binds both sockets on address (numeric) at free ports from low to
    // high (SipMediaPorts), so that a firewall opens one range: the audio
    // at an even one (with the odd one after it held for RTCP), the UDPTL
    // at the next even one where that is free.
    bool open(const std::string& address, std::string& error, int low = default_media_low,
              int high = default_media_high);
    int audio_port() const;
    int udptl_port() const;

    // Sends to and takes from the far end of these media; none stops both.
    void use(const NegotiatedMedia& media);

    // Hands on what waits on the socket of the media in use, read before
    // the channel's tick: a frame there is played at the same tick as if
    // it had been taken the moment it came. Bounded per call, so that a
    // far end's flood cannot hold up the other channels' tick.
    void receive();

    // One datagram that came to the audio (RTP) or the UDPTL socket,
    // from_far_end when it came from the agreed address and port: handed
    // on, or dropped.
    void take(bool audio_socket, bool from_far_end, uint8_t* datagram, std::size_t size);

    void send_audio(const uint8_t* frame, std::size_t size) override;
    void send_udptl(const uint8_t* datagram, std::size_t size) override;

    // Datagrams dropped: from another address or port, of another
    // payload type, or for media not in use.
    long strangers() const { return strangers_; }
    void count_stranger() { ++strangers_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    long strangers_ = 0;
};

}  // namespace kivo::sip
