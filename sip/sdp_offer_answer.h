// The session descriptions of a fax call: what we offer (G.711 audio, or
// T.38 over UDPTL when switching), how we answer a far end's offer, and
// what was agreed. Built and read through libre's SDP module (in
// sdp_offer_answer.cpp, the only file of it that includes libre); every
// value taken from the far end is checked before it is used.
#pragma once

#include <memory>
#include <string>

namespace kivo::sip {

enum class MediaKind { none, audio, t38 };

// The media agreed for a call, as the channel and its socket need them.
struct NegotiatedMedia {
    MediaKind kind = MediaKind::none;
    std::string address;  // the far end's media address (numeric)
    int port = 0;         // and port, 1..65535
    // Audio: the G.711 law and its RTP payload type.
    bool alaw = true;
    int payload_type = 8;
    // T.38: what the far end declared.
    int t38_version = 0;     // 0..3
    int max_datagram = 400;  // its T38FaxMaxDatagram, kept within 48..1400
    bool redundancy = true;  // T38FaxUdpEC t38UDPRedundancy (else no error correction)
    bool fill_bit_removal = false;
    bool transferred_tcf = true;  // T38FaxRateManagement
};

// Our side: where our media sockets listen and whether T.38 is taken.
struct LocalMedia {
    std::string address = "127.0.0.1";
    int audio_port = 0;
    int udptl_port = 0;
    bool t38 = true;
    int max_datagram = 1400;  // our T38FaxMaxDatagram
};

// The longest description read; one for a fax call is a few hundred bytes.
inline constexpr std::size_t max_description = 8192;

// One offer and its answer, or one answer to a far end's offer.
class SdpNegotiation {
public:
    explicit SdpNegotiation(LocalMedia local);
    ~SdpNegotiation();
    SdpNegotiation(const SdpNegotiation&) = delete;
    SdpNegotiation& operator=(const SdpNegotiation&) = delete;

    // Our offer of `kind` (audio: PCMA and PCMU; t38: image/udptl t38);
    // empty when it cannot be built.
    std::string offer(MediaKind kind);
    // The far end's answer to our last offer. false with a one-line reason
    // when it cannot be read or agrees to nothing (out.kind none; a
    // refused T.38 offer answered with port 0 reads as that).
    bool take_answer(const std::string& sdp, NegotiatedMedia& out, std::string& error);
    // Answers a far end's offer: T.38 when it offers it and we take it,
    // else G.711. false with a reason when nothing offered can be taken
    // (the caller then refuses with 488).
    bool answer(const std::string& offer_sdp, std::string& answer_sdp, NegotiatedMedia& out, std::string& error);

    struct Impl;

private:
    LocalMedia local_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::sip
