// Any bytes as a far end's session description: refused, or read into at
// most eight media lines with ports in range, and an answer written from
// them reads back with the same lines in the same order. The same bytes as
// an RTP datagram: refused, or a payload that lies within it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sippeer/rtp_payload.h"
#include "sippeer/session_description.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

void check_sdp(const uint8_t* data, std::size_t size) {
    sippeer::SessionDescription d;
    std::string error;
    if (!sippeer::read_sdp(std::string(reinterpret_cast<const char*>(data), size), d, error)) {
        check(!error.empty(), "a refusal says why");
        return;
    }
    check(d.media.size() <= 8, "at most eight media lines");
    std::vector<sippeer::LocalMedia> answer;
    for (const sippeer::MediaLine& m : d.media) {
        check(m.port >= 0 && m.port <= 65535, "a port in range");
        check(m.address.size() <= 64, "a short address");
        answer.push_back({m.kind, 0, m.name, m.transport, m.formats, m.audio_payload});
    }
    sippeer::SessionDescription again;
    check(sippeer::read_sdp(sippeer::write_sdp("127.0.0.1", 1, answer), again, error), "an answer reads back");
    check(again.media.size() == d.media.size(), "the answer has the offer's lines");
    for (std::size_t i = 0; i < d.media.size(); ++i)
        check(again.media[i].name == d.media[i].name && again.media[i].port == 0, "each line in its place, refused");
}

void check_rtp(const uint8_t* data, std::size_t size) {
    sippeer::RtpPayload r;
    if (!sippeer::read_rtp(data, size, r)) return;
    check(r.start >= sippeer::rtp_header_bytes && r.start <= size && r.length <= size - r.start,
          "the payload lies within the datagram");
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    kivo::check_sdp(data, size);
    kivo::check_rtp(data, size);
    return 0;
}
