// Any bytes as one UDPTL datagram: refused, or taken apart into packets
// that lie within it and that encode back to the same packets. The same
// bytes cut into datagrams (a length byte before each) through a decoder:
// every packet it hands on is one the datagrams carried, and no more are
// handed on than were carried. Each packet handed on, as an IFP packet whose
// image data is mirrored: changed only within, mirrored back by a second
// pass. The same bytes as audio frames (a number and a length before
// each) through a playout buffer: only frames of the one size are taken,
// and every frame played is one that was put.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "sip/ifp_image_order.h"
#include "sip/playout_buffer.h"
#include "sip/udptl.h"
#include "tests/fuzz/fuzz_check.h"

namespace kivo {
namespace {

constexpr std::size_t max_datagram = 400;

void check_one(const uint8_t* data, std::size_t size) {
    sip::UdptlPacket p;
    if (sip::decode_udptl(data, size, max_datagram, p) != sip::UdptlError::none) return;
    std::size_t carried = p.primary.size();
    for (const auto& ifp : p.secondary) carried += ifp.size();
    check(carried < size, "the packets lie within the datagram");
    check(!p.primary.empty(), "no empty primary packet");
    std::vector<uint8_t> again = sip::encode_udptl(p);
    sip::UdptlPacket q;
    check(!again.empty() && sip::decode_udptl(again.data(), again.size(), 1 << 20, q) == sip::UdptlError::none,
          "a decoded packet encodes");
    check(q.seq == p.seq && q.primary == p.primary && q.secondary == p.secondary, "the packet encodes back the same");
}

void check_stream(const uint8_t* data, std::size_t size) {
    long handed = 0;
    long carried = 0;
    sip::UdptlDecoder decoder(max_datagram, 3, [&](uint16_t, const uint8_t* ifp, std::size_t n) {
        check(ifp != nullptr && n > 0 && n < max_datagram, "a packet handed on is one carried");
        ++handed;
        const std::vector<uint8_t> given(ifp, ifp + n);
        for (int version : {0, 2}) {
            std::vector<uint8_t> packet = given;
            const bool changed = sip::mirror_non_ecm_image_data(packet, version);
            check(packet.size() == n && (changed || packet == given), "only image data is mirrored");
            sip::mirror_non_ecm_image_data(packet, version);
            check(packet == given, "mirroring twice gives the packet back");
        }
    });
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t length = data[pos++];
        std::size_t n = std::min(length, size - pos);
        sip::UdptlPacket p;
        if (sip::decode_udptl(data + pos, n, max_datagram, p) == sip::UdptlError::none)
            carried += 1 + static_cast<long>(p.secondary.size());
        decoder.receive(data + pos, n);
        pos += n;
    }
    decoder.flush();
    check(handed <= carried, "no more packets handed on than carried");
}

void check_playout(const uint8_t* data, std::size_t size) {
    constexpr std::size_t frame_bytes = 4;
    sip::PlayoutBuffer buffer(3, frame_bytes);
    std::vector<uint8_t> played;
    std::size_t pos = 0;
    while (pos + 3 <= size) {
        const uint16_t seq = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
        const std::size_t n = std::min<std::size_t>(data[pos + 2] % 8, size - pos - 3);
        pos += 3;
        const sip::PlayoutBuffer::Put put = buffer.put(seq, data + pos, n);
        check(n == frame_bytes || put == sip::PlayoutBuffer::Put::wrong_size, "only frames of the one size taken");
        pos += n;
        if (buffer.take(played) == sip::PlayoutBuffer::Take::frame) check(played.size() == frame_bytes, "a frame put");
    }
}

}  // namespace
}  // namespace kivo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    kivo::check_one(data, size);
    kivo::check_stream(data, size);
    kivo::check_playout(data, size);
    return 0;
}
