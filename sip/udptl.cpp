#include "sip/udptl.h"

#include <algorithm>

namespace kivo::sip {

namespace {

// A number ahead of or behind the packets being handed on by this much or
// more is no late or early packet but a new numbering (the far end started
// over, as some do after a new offer): the decoder starts again from it.
constexpr int restart_distance = 256;
// The encoder repeats at most this many earlier packets; each one costs
// the far end's bandwidth, and deeper redundancy does not help further.
constexpr int max_depth = 16;

// The length of a length determinant (one byte below 128, else two).
std::size_t length_size(std::size_t n) { return n < 128 ? 1 : 2; }

void put_length(std::vector<uint8_t>& out, std::size_t n) {
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(static_cast<uint8_t>(0x80 | (n >> 8)));
        out.push_back(static_cast<uint8_t>(n & 0xff));
    }
}

void put_field(std::vector<uint8_t>& out, const std::vector<uint8_t>& field) {
    put_length(out, field.size());
    out.insert(out.end(), field.begin(), field.end());
}

// Reads a datagram front to back; every read is checked against its end.
class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t left() const { return size_ - pos_; }

    UdptlError byte(uint8_t& b) {
        if (left() < 1) return UdptlError::truncated;
        b = data_[pos_++];
        return UdptlError::none;
    }

    // A length determinant in its one- or two-byte form; the fragmented
    // form (for 16 K and more) carries nothing the framing sends.
    UdptlError length(std::size_t& n) {
        uint8_t first = 0;
        if (UdptlError e = byte(first); e != UdptlError::none) return e;
        if ((first & 0x80) == 0) {
            n = first;
            return UdptlError::none;
        }
        if ((first & 0xc0) == 0xc0) return UdptlError::bad_length;
        uint8_t second = 0;
        if (UdptlError e = byte(second); e != UdptlError::none) return e;
        n = (std::size_t{first & 0x3fu} << 8) | second;
        return UdptlError::none;
    }

    // A length and that many bytes.
    UdptlError field(std::vector<uint8_t>* out, bool may_be_empty) {
        std::size_t n = 0;
        if (UdptlError e = length(n); e != UdptlError::none) return e;
        if (n == 0 && !may_be_empty) return UdptlError::bad_length;
        if (n > left()) return UdptlError::truncated;
        if (out != nullptr) out->assign(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return UdptlError::none;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The error-recovery field's two choices, as its first byte.
constexpr uint8_t choice_redundancy = 0x00;
constexpr uint8_t choice_fec = 0x80;

UdptlError read_redundancy(Reader& in, UdptlPacket& out) {
    std::size_t count = 0;
    if (UdptlError e = in.length(count); e != UdptlError::none) return e;
    // Each entry takes two bytes at least: no count beyond that is honest.
    if (count > in.left() / 2) return UdptlError::truncated;
    out.secondary.resize(count);
    for (auto& ifp : out.secondary)
        if (UdptlError e = in.field(&ifp, false); e != UdptlError::none) return e;
    return UdptlError::none;
}

// Forward error correction: a packet count and the parity packets, checked
// for their lengths and otherwise left unused.
UdptlError read_fec(Reader& in) {
    if (UdptlError e = in.field(nullptr, false); e != UdptlError::none) return e;
    std::size_t count = 0;
    if (UdptlError e = in.length(count); e != UdptlError::none) return e;
    if (count > in.left()) return UdptlError::truncated;
    for (std::size_t i = 0; i < count; ++i)
        if (UdptlError e = in.field(nullptr, true); e != UdptlError::none) return e;
    return UdptlError::none;
}

}  // namespace

std::vector<uint8_t> encode_udptl(const UdptlPacket& packet) {
    std::vector<uint8_t> out;
    if (packet.primary.empty() || packet.primary.size() > max_ifp_bytes || packet.secondary.size() > max_ifp_bytes)
        return out;
    for (const auto& ifp : packet.secondary)
        if (ifp.empty() || ifp.size() > max_ifp_bytes) return out;
    out.push_back(static_cast<uint8_t>(packet.seq >> 8));
    out.push_back(static_cast<uint8_t>(packet.seq & 0xff));
    put_field(out, packet.primary);
    out.push_back(choice_redundancy);
    put_length(out, packet.secondary.size());
    for (const auto& ifp : packet.secondary) put_field(out, ifp);
    return out;
}

UdptlError decode_udptl(const uint8_t* data, std::size_t size, std::size_t max_datagram, UdptlPacket& out) {
    if (size > max_datagram) return UdptlError::oversized;
    Reader in(data, size);
    uint8_t high = 0, low = 0, choice = 0;
    if (UdptlError e = in.byte(high); e != UdptlError::none) return e;
    if (UdptlError e = in.byte(low); e != UdptlError::none) return e;
    out.seq = static_cast<uint16_t>((high << 8) | low);
    out.secondary.clear();
    if (UdptlError e = in.field(&out.primary, false); e != UdptlError::none) return e;
    if (UdptlError e = in.byte(choice); e != UdptlError::none) return e;
    UdptlError e = UdptlError::bad_length;
    if (choice == choice_redundancy) e = read_redundancy(in, out);
    if (choice == choice_fec) e = read_fec(in);
    if (e != UdptlError::none) return e;
    return in.left() == 0 ? UdptlError::none : UdptlError::trailing;
}

UdptlEncoder::UdptlEncoder(int depth, std::size_t max_datagram)
    : depth_(std::clamp(depth, 0, max_depth)), max_datagram_(max_datagram) {}

std::vector<uint8_t> UdptlEncoder::encode(const uint8_t* ifp, std::size_t size) {
    if (size == 0 || size > max_ifp_bytes) return {};
    UdptlPacket packet;
    packet.seq = next_seq_;
    packet.primary.assign(ifp, ifp + size);
    // Sequence number, primary, choice and count (one byte: depth < 128).
    std::size_t total = 2 + length_size(size) + size + 1 + 1;
    if (total > max_datagram_) return {};
    for (const auto& earlier : history_) {
        std::size_t more = length_size(earlier.size()) + earlier.size();
        if (total + more > max_datagram_) break;
        total += more;
        packet.secondary.push_back(earlier);
    }
    ++next_seq_;
    if (depth_ > 0) {
        history_.insert(history_.begin(), packet.primary);
        if (history_.size() > static_cast<std::size_t>(depth_)) history_.pop_back();
    }
    return encode_udptl(packet);
}

UdptlDecoder::UdptlDecoder(std::size_t max_datagram, int window, Deliver deliver)
    : max_datagram_(max_datagram), window_(std::max(window, 1)), deliver_(std::move(deliver)) {}

UdptlError UdptlDecoder::receive(const uint8_t* data, std::size_t size) {
    UdptlPacket packet;
    UdptlError e = decode_udptl(data, size, max_datagram_, packet);
    if (e != UdptlError::none) {
        ++counts_.refused;
        return e;
    }
    ++counts_.datagrams;
    int distance = ahead(packet.seq);
    if (!started_ || distance >= restart_distance || distance <= -restart_distance) restart(packet);
    // Older than what was handed on: a repeat, or late; nothing in it is new.
    if (ahead(packet.seq) < 0) return UdptlError::none;
    for (std::size_t i = 0; i < packet.secondary.size(); ++i)
        hold(static_cast<uint16_t>(packet.seq - 1 - i), packet.secondary[i], true);
    hold(packet.seq, packet.primary, false);
    deliver_ready();
    return UdptlError::none;
}

// Starts from the oldest packet this datagram holds a copy of, so that a
// loss at the very start is recovered as well.
void UdptlDecoder::restart(const UdptlPacket& packet) {
    held_.clear();
    started_ = true;
    std::size_t back = std::min<std::size_t>(packet.secondary.size(), restart_distance - 1);
    next_ = static_cast<uint16_t>(packet.seq - back);
}

void UdptlDecoder::hold(uint16_t seq, const std::vector<uint8_t>& ifp, bool copy) {
    if (ahead(seq) < 0 || held_.count(seq) != 0) return;
    // A copy of a packet counts as recovered only when the packet itself
    // has not come (or is yet to come, out of order).
    if (copy) ++counts_.recovered;
    held_.emplace(seq, ifp);
}

int UdptlDecoder::farthest_held() const {
    int far = -1;
    for (const auto& [seq, ifp] : held_) far = std::max(far, ahead(seq));
    return far;
}

void UdptlDecoder::deliver_ready() {
    for (;;) {
        auto it = held_.find(next_);
        if (it != held_.end()) {
            std::vector<uint8_t> ifp = std::move(it->second);
            held_.erase(it);
            deliver_(next_++, ifp.data(), ifp.size());
            continue;
        }
        // A gap: wait for it while what is held fits in the window.
        if (held_.empty() || farthest_held() < window_) return;
        ++counts_.skipped;
        ++next_;
    }
}

void UdptlDecoder::flush() {
    while (!held_.empty()) {
        if (held_.count(next_) == 0) {
            ++counts_.skipped;
            ++next_;
        }
        deliver_ready();
    }
}

}  // namespace kivo::sip
