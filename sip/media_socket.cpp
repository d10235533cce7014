#include "sip/media_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

extern "C" {
#include <re.h>
}

namespace kivo::sip {

namespace {

// Ports tried for the UDPTL socket, past the one after the audio's, before
// the range is taken as full.
constexpr int udptl_tries = 64;
// The longest datagram read: a UDPTL datagram within our own
// T38FaxMaxDatagram, with room to tell a longer one apart.
constexpr std::size_t max_datagram = 2048;
// Datagrams read with one call on a tick, and calls at most: a tick brings
// one audio frame or a few UDPTL datagrams, so the first call nearly always
// empties the socket. A far end that sends more than this is read no
// faster; the rest waits in the kernel's buffer (which drops what does not
// fit) rather than holding up the other channels.
constexpr unsigned batch = 16;
constexpr int max_batches = 4;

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
    int audio_fd = -1, udptl_fd = -1;
    udp_sock* on_tick = nullptr;  // the socket read on the tick, off the loop

    ~Impl() {
        mem_deref(rtp);
        mem_deref(udptl);
    }
};

namespace {

// On the event loop: datagrams for the media not in use (the socket of
// the media in use is read on the tick), dropped. libre has decoded the
// RTP header; a datagram that is no RTP does not come here.
void on_rtp(const sa*, const rtp_header*, mbuf*, void* arg) {
    static_cast<MediaSocket::Impl*>(arg)->owner->count_stranger();
}

void on_udptl(const sa*, mbuf*, void* arg) { static_cast<MediaSocket::Impl*>(arg)->owner->count_stranger(); }

// One batch's buffers: all channels are read on the one loop, one after
// the other, and a datagram is handed on before the next batch is read.
struct Batch {
    std::array<std::array<uint8_t, max_datagram + 1>, batch> data;
    std::array<sockaddr_storage, batch> from;
    std::array<iovec, batch> iov;
    std::array<mmsghdr, batch> messages;
};
Batch read_batch;

// The datagrams waiting on fd, each to the owner with whether it came from
// far. Returns when the socket is empty (or fails) or the bound is reached.
void read_waiting(MediaSocket& owner, int fd, bool audio, const sa& far) {
    Batch& b = read_batch;
    for (int round = 0; round < max_batches; ++round) {
        for (unsigned i = 0; i < batch; ++i) {
            b.iov[i] = {b.data[i].data(), b.data[i].size()};
            b.messages[i] = {};
            b.messages[i].msg_hdr.msg_name = &b.from[i];
            b.messages[i].msg_hdr.msg_namelen = sizeof b.from[i];
            b.messages[i].msg_hdr.msg_iov = &b.iov[i];
            b.messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, b.messages.data(), batch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        for (int i = 0; i < n; ++i) {
            const msghdr& h = b.messages[i].msg_hdr;
            sa src{};
            const bool known = h.msg_namelen <= sizeof b.from[i] &&
                               sa_set_sa(&src, reinterpret_cast<const sockaddr*>(&b.from[i])) == 0;
            // A datagram longer than the buffer comes cut to its size, which
            // is one more than any taken.
            owner.take(audio, known && sa_cmp(&src, &far, SA_ALL), b.data[i].data(), b.messages[i].msg_len);
        }
        if (n < static_cast<int>(batch)) return;
    }
}

}  // namespace

MediaSocket::MediaSocket(AudioIn audio, UdptlIn udptl) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->audio_in = std::move(audio);
    impl_->udptl_in = std::move(udptl);
}

MediaSocket::~MediaSocket() = default;

bool MediaSocket::open(const std::string& address, std::string& error, int low, int high) {
    sa local{};
    int err = sa_set_str(&local, address.c_str(), 0);
    // RTP at an even port of the range (libre holds the odd one after it
    // for RTCP, unused here), UDPTL at the next even one where it is free,
    // else at any free port of the range.
    if (err == 0)
        err = rtp_listen(&impl_->rtp, IPPROTO_UDP, &local, static_cast<uint16_t>(low), static_cast<uint16_t>(high),
                         false, on_rtp, nullptr, impl_.get());
    if (err == 0) {
        const int after_audio = audio_port() + 2;
        err = EADDRINUSE;
        for (int i = 0; i <= udptl_tries && err == EADDRINUSE; ++i) {
            const int port = i == 0 && after_audio <= high
                                 ? after_audio
                                 : low + static_cast<int>(rand_u32() % static_cast<uint32_t>(high - low + 1));
            sa_set_port(&local, static_cast<uint16_t>(port));
            err = udp_listen(&impl_->udptl, &local, on_udptl, impl_.get());
        }
    }
    if (err == 0) {
        udp_rxsz_set(impl_->udptl, max_datagram + 1);
        const int af = sa_af(&local);
        impl_->audio_fd = udp_sock_fd(static_cast<udp_sock*>(rtp_sock(impl_->rtp)), af);
        impl_->udptl_fd = udp_sock_fd(impl_->udptl, af);
    }
    if (err != 0)
        error = "cannot open the media sockets on " + address + " (ports " + std::to_string(low) + "-" +
                std::to_string(high) + "): " + std::strerror(err);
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
    Impl& impl = *impl_;
    impl.kind = MediaKind::none;
    if (media.kind != MediaKind::none &&
        sa_set_str(&impl.far, media.address.c_str(), static_cast<uint16_t>(media.port)) == 0) {
        impl.kind = media.kind;
        impl.payload_type = static_cast<uint8_t>(media.payload_type);
        impl.first = true;
    }
    // The socket of these media comes off the event loop to be read on the
    // tick; the one read so far goes back, where what still comes to it
    // (and what waits there now) is dropped.
    udp_sock* wanted = impl.kind == MediaKind::audio ? static_cast<udp_sock*>(rtp_sock(impl.rtp))
                       : impl.kind == MediaKind::t38 ? impl.udptl
                                                     : nullptr;
    if (wanted == impl.on_tick) return;
    if (impl.on_tick != nullptr) udp_thread_attach(impl.on_tick);
    if (wanted != nullptr) udp_thread_detach(wanted);
    impl.on_tick = wanted;
}

void MediaSocket::receive() {
    Impl& impl = *impl_;
    if (impl.kind == MediaKind::audio && impl.audio_fd >= 0) read_waiting(*this, impl.audio_fd, true, impl.far);
    if (impl.kind == MediaKind::t38 && impl.udptl_fd >= 0) read_waiting(*this, impl.udptl_fd, false, impl.far);
}

void MediaSocket::take(bool audio_socket, bool from_far_end, uint8_t* datagram, std::size_t size) {
    Impl& impl = *impl_;
    const MediaKind kind = audio_socket ? MediaKind::audio : MediaKind::t38;
    if (impl.kind != kind || !from_far_end) {
        count_stranger();
        return;
    }
    if (size == 0 || size > max_datagram) return;
    if (!audio_socket) {
        impl.udptl_in(datagram, size);
        return;
    }
    // The RTP header as libre's own receiver takes it: decoded (the
    // contributing sources and an extension skipped), of version 2.
    mbuf mb{datagram, size, 0, size};
    rtp_header header{};
    if (rtp_hdr_decode(&header, &mb) != 0 || header.ver != RTP_VERSION) return;
    if (header.pt != impl.payload_type) {
        count_stranger();
        return;
    }
    const std::size_t payload = mbuf_get_left(&mb);
    if (payload == 0) return;
    impl.audio_in(header.seq, mbuf_buf(&mb), payload);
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
