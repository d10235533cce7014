// Any bytes as one datagram that came to a channel's audio (RTP) or UDPTL
// socket, with those media in use or not, from the far end agreed or from
// a stranger. Audio is handed on only from the far end, on the audio
// socket while audio is in use, as RTP of version 2 with the payload type
// agreed: a payload that is the datagram's last bytes, after the header,
// numbered as the header says. UDPTL is handed on only from the far end
// while T.38 is in use, as it came. What is not the far end's, or not for
// the media in use, is counted as a stranger's.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sip/media_socket.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

struct Heard {
    int audio = 0, udptl = 0;
    uint16_t seq = 0;
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

sip::NegotiatedMedia far(sip::MediaKind kind) {
    sip::NegotiatedMedia m;
    m.kind = kind;
    m.address = "127.0.0.1";
    m.port = 40000;
    m.payload_type = 8;
    return m;
}

void check_one(const uint8_t* bytes, std::size_t size, sip::MediaKind in_use, bool audio_socket, bool from_far_end) {
    Heard h;
    sip::MediaSocket socket(
        [&h](uint16_t seq, const uint8_t* p, std::size_t n) {
            ++h.audio;
            h.seq = seq;
            h.data = p;
            h.size = n;
        },
        [&h](const uint8_t* p, std::size_t n) {
            ++h.udptl;
            h.data = p;
            h.size = n;
        });
    socket.use(far(in_use));
    std::vector<uint8_t> datagram(bytes, bytes + size);
    socket.take(audio_socket, from_far_end, datagram.data(), datagram.size());

    const bool ours = from_far_end && in_use == (audio_socket ? sip::MediaKind::audio : sip::MediaKind::t38);
    check(h.audio + h.udptl <= 1, "one datagram, at most one thing handed on");
    check(ours || (h.audio == 0 && h.udptl == 0 && socket.strangers() == 1), "a stranger's datagram is dropped");
    check(h.audio == 0 || audio_socket, "audio only from the audio socket");
    check(h.udptl == 0 || !audio_socket, "UDPTL only from the UDPTL socket");
    if (h.audio == 1) {
        check(size > 12 && h.size > 0 && h.data > datagram.data() && h.data + h.size == datagram.data() + size,
              "the payload is the datagram's last bytes, after the header");
        check((bytes[0] >> 6) == 2 && (bytes[1] & 0x7f) == 8, "RTP of version 2 and the payload type agreed");
        check(h.seq == ((bytes[2] << 8) | bytes[3]), "numbered as the header says");
    }
    if (h.udptl == 1)
        check(h.data == datagram.data() && h.size == size && size > 0 && size <= 2048, "UDPTL as it came");
    if (ours && h.audio + h.udptl == 1) check(socket.strangers() == 0, "what is handed on is no stranger's");
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using kivo::sip::MediaKind;
    for (MediaKind in_use : {MediaKind::none, MediaKind::audio, MediaKind::t38})
        for (bool audio_socket : {true, false})
            for (bool from_far_end : {true, false}) kivo::check_one(data, size, in_use, audio_socket, from_far_end);
    return 0;
}
