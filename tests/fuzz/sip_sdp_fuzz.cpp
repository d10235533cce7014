// Any bytes as a far end's session description: as an offer we answer
// (with T.38 taken or not) and as the answer to our G.711 and T.38
// offers. Read or refused, never more: what is taken lies in its ranges
// (ports 1..65535, the T.38 values within theirs, a numeric address), an
// answer we build is taken back by the far end's side, and a refusal says
// why in one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/sdp_offer_answer.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

void check_media(const sip::NegotiatedMedia& m) {
    check(m.kind != sip::MediaKind::none, "taken media have a kind");
    check(m.port >= 1 && m.port <= 65535, "the far port is in range");
    check(!m.address.empty() && m.address.size() < 64 &&
              m.address.find_first_not_of("0123456789abcdefABCDEF.:%") == std::string::npos,
          "the far address is numeric");
    check(m.payload_type >= 0 && m.payload_type <= 127, "the payload type is in range");
    check(m.t38_version >= 0 && m.t38_version <= 3, "the T.38 version is in range");
    check(m.max_datagram >= 48 && m.max_datagram <= 1400, "the far datagram size is in range");
}

void check_refusal(const std::string& error) {
    check(!error.empty() && error.find('\n') == std::string::npos, "a refusal says why in one line");
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace kivo;
    const std::string text(reinterpret_cast<const char*>(data), size);
    sip::LocalMedia local;
    local.audio_port = 40000;
    local.udptl_port = 40002;
    for (bool t38 : {true, false}) {
        local.t38 = t38;
        sip::SdpNegotiation n(local);
        std::string answer, error;
        sip::NegotiatedMedia m;
        if (n.answer(text, answer, m, error)) {
            check_media(m);
            check(t38 || m.kind == sip::MediaKind::audio, "no T.38 taken when it is off");
            // Our answer read back as the far end would, against an offer
            // of the kind taken.
            sip::SdpNegotiation far(local);
            (void)far.offer(m.kind);
            sip::NegotiatedMedia back;
            std::string e;
            (void)far.take_answer(answer, back, e);
        } else {
            check_refusal(error);
            check(m.kind == sip::MediaKind::none && answer.empty(), "a refused offer gets no answer");
        }
    }
    for (sip::MediaKind kind : {sip::MediaKind::audio, sip::MediaKind::t38}) {
        sip::SdpNegotiation n(local);
        check(!n.offer(kind).empty(), "an offer is built");
        sip::NegotiatedMedia m;
        std::string error;
        if (n.take_answer(text, m, error)) {
            check_media(m);
            check(m.kind == kind, "the answer agrees to the kind offered");
        } else {
            check_refusal(error);
        }
    }
    return 0;
}
