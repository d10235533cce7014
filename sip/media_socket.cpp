#include "sip/media_socket.h"

#include <netinet/in.h>

#include <cstring>

extern "C" {
#include <re.h>
}

namespace kivo::sip {

namespace {

// RTP ports are taken from this range (even numbers; RTCP is not used).
constexpr uint16_t rtp_low = 16384;
constexpr uint16_t rtp_high = 32767;
// The longest datagram read: a UDPTL datagram within our own
// T38FaxMaxDatagram, with room to tell a longer one apart.
constexpr std::size_t max_datagram = 2048;

}  // namespace

struct MediaSocket::Impl {
    MediaSocket* owner = nullptr;
    AudioIn audio_in;
    UdptlIn udptl_in;
    struct ::rtp_sock* rtp = nullptr;
    udp_sock* udptl = nullptr;
    MediaKind kind = MediaKind::none;
    sa far{};
    uint8_t payload_type = 8;
    uint32_t timestamp = 0;
    bool first = true;  // the first frame of a talk spurt carries the marker

    ~Impl() {
        mem_deref(rtp);
        mem_deref(udptl);
    }
};

namespace {

void on_rtp(const sa* src, const rtp_header* header, mbuf* mb, void* arg) {
    auto* impl = static_cast<MediaSocket::Impl*>(arg);
    if (impl->kind != MediaKind::audio || !sa_cmp(src, &impl->far, SA_ALL) || header->pt != impl->payload_type ||
        mb == nullptr) {
        impl->owner->count_stranger();
        return;
    }
    const std::size_t size = mbuf_get_left(mb);
    if (size == 0 || size > max_datagram) return;
    impl->audio_in(header->seq, mbuf_buf(mb), size);
}

void on_udptl(const sa* src, mbuf* mb, void* arg) {
    auto* impl = static_cast<MediaSocket::Impl*>(arg);
    if (impl->kind != MediaKind::t38 || !sa_cmp(src, &impl->far, SA_ALL) || mb == nullptr) {
        impl->owner->count_stranger();
        return;
    }
    const std::size_t size = mbuf_get_left(mb);
    if (size == 0 || size > max_datagram) return;
    impl->udptl_in(mbuf_buf(mb), size);
}

}  // namespace

MediaSocket::MediaSocket(AudioIn audio, UdptlIn udptl) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->audio_in = std::move(audio);
    impl_->udptl_in = std::move(udptl);
}

MediaSocket::~MediaSocket() = default;

bool MediaSocket::open(const std::string& address, std::string& error) {
    sa local{};
    int err = sa_set_str(&local, address.c_str(), 0);
    if (err == 0)
        err = rtp_listen(&impl_->rtp, IPPROTO_UDP, &local, rtp_low, rtp_high, false, on_rtp, nullptr, impl_.get());
    if (err == 0) err = udp_listen(&impl_->udptl, &local, on_udptl, impl_.get());
    if (err == 0) udp_rxsz_set(impl_->udptl, max_datagram + 1);
    if (err != 0) error = "cannot open the media sockets on " + address + ": " + std::strerror(err);
    return err == 0;
}

int MediaSocket::audio_port() const {
    const sa* local = impl_->rtp != nullptr ? rtp_local(impl_->rtp) : nullptr;
    return local != nullptr ? sa_port(local) : 0;
}

int MediaSocket::udptl_port() const {
    sa local{};
    if (impl_->udptl == nullptr || udp_local_get(impl_->udptl, &local) != 0) return 0;
    return sa_port(&local);
}

void MediaSocket::use(const NegotiatedMedia& media) {
    impl_->kind = MediaKind::none;
    if (media.kind == MediaKind::none ||
        sa_set_str(&impl_->far, media.address.c_str(), static_cast<uint16_t>(media.port)) != 0)
        return;
    impl_->kind = media.kind;
    impl_->payload_type = static_cast<uint8_t>(media.payload_type);
    impl_->first = true;
}

void MediaSocket::send_audio(const uint8_t* frame, std::size_t size) {
    if (impl_->kind != MediaKind::audio) return;
    mbuf* mb = mbuf_alloc(RTP_HEADER_SIZE + size);
    if (mb == nullptr) return;
    mb->pos = RTP_HEADER_SIZE;
    mb->end = RTP_HEADER_SIZE;
    if (mbuf_write_mem(mb, frame, size) == 0) {
        mb->pos = RTP_HEADER_SIZE;
        rtp_send(impl_->rtp, &impl_->far, false, impl_->first, impl_->payload_type, impl_->timestamp, mb);
    }
    impl_->first = false;
    impl_->timestamp += static_cast<uint32_t>(size);  // one sample a byte at 8000 Hz
    mem_deref(mb);
}

void MediaSocket::send_udptl(const uint8_t* datagram, std::size_t size) {
    if (impl_->kind != MediaKind::t38) return;
    mbuf* mb = mbuf_alloc(size);
    if (mb == nullptr) return;
    if (mbuf_write_mem(mb, datagram, size) == 0) {
        mb->pos = 0;
        udp_send(impl_->udptl, &impl_->far, mb);
    }
    mem_deref(mb);
}

}  // namespace kivo::sip
