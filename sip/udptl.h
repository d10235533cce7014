// UDPTL: the framing that carries T.38's IFP packets in UDP datagrams, each
// with a sequence number and copies of the packets sent just before it, so
// that a lost datagram is recovered from the ones that follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace kivo::sip {

// The largest IFP packet the framing carries in its short length forms; T.38
// packets are a few hundred bytes at most.
constexpr std::size_t max_ifp_bytes = 16383;

// One datagram taken apart. The secondary packets are the ones sent before
// the primary, the most recent first: secondary[i] is sequence seq - 1 - i.
struct UdptlPacket {
    uint16_t seq = 0;
    std::vector<uint8_t> primary;
    std::vector<std::vector<uint8_t>> secondary;
};

// Builds a datagram; empty when a packet is longer than the framing carries.
std::vector<uint8_t> encode_udptl(const UdptlPacket& packet);

// Why a datagram was refused.
enum class UdptlError {
    none,
    truncated,   // a length points past the datagram's end
    oversized,   // longer than the largest datagram taken
    bad_length,  // a length form the framing does not use for IFP packets
    trailing,    // bytes left over after the last field
};

// Takes a datagram apart, checking every length against its size. Forward
// error correction (the framing's other recovery scheme, never offered by
// us) is accepted for the primary packet alone.
UdptlError decode_udptl(const uint8_t* data, std::size_t size, std::size_t max_datagram, UdptlPacket& out);

// The sending side: numbers the packets and repeats the last `depth` of them
// in each datagram, as many as fit in the far end's largest datagram.
class UdptlEncoder {
public:
    UdptlEncoder(int depth, std::size_t max_datagram);
    // The datagram carrying ifp; empty (and nothing numbered) when the
    // packet alone does not fit.
    std::vector<uint8_t> encode(const uint8_t* ifp, std::size_t size);

private:
    int depth_;
    std::size_t max_datagram_;
    uint16_t next_seq_ = 0;
    std::vector<std::vector<uint8_t>> history_;  // the latest first
};

// The receiving side: hands the IFP packets on in sequence order, once
// each, filling gaps from the redundant copies. Packets that arrive out of
// order wait in a small window; a gap that the window cannot close is
// passed over, and the receiver of the packets sees it in the numbers.
class UdptlDecoder {
public:
    using Deliver = std::function<void(uint16_t seq, const uint8_t* ifp, std::size_t size)>;
    UdptlDecoder(std::size_t max_datagram, int window, Deliver deliver);

    // Takes one datagram; the reason when it is refused.
    UdptlError receive(const uint8_t* data, std::size_t size);
    // Hands on what waits behind a gap, passing over the gap: called when
    // no datagram came for a while, so that the last packets of a burst do
    // not wait for ever.
    void flush();

    // Counts for the log.
    struct Counts {
        long datagrams = 0;
        long refused = 0;
        long recovered = 0;  // packets taken from a redundant copy
        long skipped = 0;    // packets never received
    };
    const Counts& counts() const { return counts_; }

private:
    void restart(const UdptlPacket& packet);
    void hold(uint16_t seq, const std::vector<uint8_t>& ifp, bool copy);
    void deliver_ready();
    int farthest_held() const;
    int ahead(uint16_t seq) const { return static_cast<int16_t>(static_cast<uint16_t>(seq - next_)); }

    std::size_t max_datagram_;
    int window_;
    Deliver deliver_;
    bool started_ = false;
    uint16_t next_ = 0;                              // the next sequence number to hand on
    std::map<uint16_t, std::vector<uint8_t>> held_;  // by sequence number
    Counts counts_;
};

}  // namespace kivo::sip
